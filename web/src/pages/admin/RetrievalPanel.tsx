// The retrieval settings: how sections are found (vector, or keyword and vector together), the
// minimum relevance below which the fixed "not found" text answers instead of the model, and how
// many earlier turns of the conversation go with a question. The server checks every value; its
// field messages are shown under the fields.
import { SearchOutlined } from '@ant-design/icons';
import { Alert, App, Button, Card, Form, Input, InputNumber, Radio, Space, Typography } from 'antd';
import { useCallback, useEffect, useState } from 'react';
import { ApiError, errorText } from '../../api/client';
import { CodeInvalidParam, StatusOtherEdit } from '../../api/codes';
import { MODES, modifyRetrievalSettings, retrievalSettings } from '../../api/retrieval';
import type { RetrievalSettings } from '../../api/types';
import { localTime } from '../../utils/format';

type Values = Pick<RetrievalSettings, 'mode' | 'minrelevance' | 'noanswer' | 'historyturns'>;
const FIELDS: (keyof Values)[] = ['mode', 'minrelevance', 'noanswer', 'historyturns'];

export interface RetrievalApi {
  load: () => Promise<RetrievalSettings>;
  save: (rs: RetrievalSettings) => Promise<unknown>;
}

const serverApi: RetrievalApi = { load: retrievalSettings, save: modifyRetrievalSettings };

// Splits the field messages of a refused save into those the form shows under a field and the
// rest (a field this page does not know), which are shown above the form.
export function fieldErrors(fields: Record<string, string>): { form: { name: keyof Values; errors: string[] }[]; other: string[] } {
  const form: { name: keyof Values; errors: string[] }[] = [];
  const other: string[] = [];
  for (const [k, v] of Object.entries(fields)) {
    const name = k.toLowerCase() as keyof Values;
    if (FIELDS.includes(name)) form.push({ name, errors: [v] });
    else other.push(v);
  }
  return { form, other };
}

export default function RetrievalPanel({ api = serverApi }: { api?: RetrievalApi }) {
  const { message } = App.useApp();
  const [rs, setRs] = useState<RetrievalSettings | null>(null);
  const [loadError, setLoadError] = useState('');
  const [saveError, setSaveError] = useState('');
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<Values>();

  const load = useCallback(async () => {
    try {
      setRs(await api.load());
      setLoadError('');
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, [api]);

  // The form shows each settings record read or saved (it exists once the first one is here).
  useEffect(() => {
    if (rs) form.setFieldsValue({ mode: rs.mode, minrelevance: rs.minrelevance, noanswer: rs.noanswer, historyturns: rs.historyturns });
  }, [rs, form]);

  useEffect(() => {
    load();
  }, [load]);

  // A field's message from the server goes when the field is changed (fields without rules of
  // their own would keep it).
  const clearErrors = (changed: Partial<Values>) => {
    setSaveError('');
    form.setFields(Object.keys(changed).map((name) => ({ name: name as keyof Values, errors: [] })));
  };

  const save = async (v: Values) => {
    if (!rs) return;
    setSaving(true);
    setSaveError('');
    try {
      const saved = await api.save({ ...rs, ...v });
      message.success('检索设置已保存,下一次提问起生效');
      // The server answers the saved settings with their new stamp; read them again otherwise.
      if (saved && typeof saved === 'object' && typeof (saved as RetrievalSettings).ts === 'string') setRs(saved as RetrievalSettings);
      else await load();
    } catch (e) {
      if (e instanceof ApiError && e.code === CodeInvalidParam && e.fields) {
        const { form: errs, other } = fieldErrors(e.fields);
        form.setFields(errs);
        if (other.length > 0 || errs.length === 0) setSaveError(other.join(';') || e.message);
      } else if (e instanceof ApiError && e.status === StatusOtherEdit) {
        message.warning('检索设置已被其他用户修改,已重新加载');
        await load();
      } else setSaveError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Card
      className="page-card"
      data-testid="retrieval-settings"
      title={
        <Space>
          <SearchOutlined />
          检索设置
        </Space>
      }
    >
      {loadError && !rs && (
        <Alert
          type="warning"
          showIcon
          message="无法读取检索设置"
          description={loadError}
          action={
            <Button size="small" onClick={load}>
              重试
            </Button>
          }
        />
      )}
      {rs && (
        <Form form={form} layout="vertical" onFinish={save} onValuesChange={clearErrors}>
          {saveError && <Alert type="error" showIcon message={saveError} style={{ marginBottom: 16 }} />}
          <Form.Item name="mode" label="检索方式" extra="混合检索在向量相似度之外,再按问题切出的词在段落中查找,两种排名合并后取最相关的段落">
            <Radio.Group optionType="button" buttonStyle="solid" options={MODES} />
          </Form.Item>
          <Form.Item
            name="minrelevance"
            label="最低相关度"
            extra={
              <>
                0 表示关闭;大于 0 时,没有任何段落达到这个相关度就直接回答下面的「未找到时的回答」,不再询问大模型(取值 0 ~ 1)。
                达到的含义:向量检索时,段落与问题的向量相似度不低于该值;混合检索时,向量相似度不低于该值,或段落包含的问题词占问题全部词的比例不低于该值。
              </>
            }
            rules={[{ required: true, message: '请输入最低相关度' }]}
          >
            <InputNumber step={0.05} style={{ width: 160 }} aria-label="最低相关度" />
          </Form.Item>
          <Form.Item name="noanswer" label="未找到时的回答" extra="最低相关度生效且知识库中没有相关内容时,问答页显示这段话">
            <Input.TextArea rows={2} aria-label="未找到时的回答" />
          </Form.Item>
          <Form.Item
            name="historyturns"
            label="带上的对话轮数"
            extra="0 表示关闭;大于 0 时,把最近几轮问答一起发给大模型,追问(如「那病假呢?」)也能理解(取值 0 ~ 20)"
            rules={[{ required: true, message: '请输入对话轮数' }]}
          >
            <InputNumber precision={0} style={{ width: 160 }} aria-label="带上的对话轮数" />
          </Form.Item>
          <Space align="center" wrap>
            <Button type="primary" htmlType="submit" loading={saving}>
              保存检索设置
            </Button>
            {rs.modifydate && <Typography.Text type="secondary">最后保存:{localTime(rs.modifydate)}</Typography.Text>}
          </Space>
        </Form>
      )}
    </Card>
  );
}
