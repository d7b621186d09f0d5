// The provider settings: base address, key (shown masked; left as it is, the stored key stays),
// prompt and temperature; the values that can only be read are shown beside them. Below them,
// the retrieval settings.
import { ApiOutlined } from '@ant-design/icons';
import { Alert, App, Button, Card, Col, Descriptions, Form, Input, InputNumber, Result, Row, Skeleton, Slider, Space, Tag } from 'antd';
import { useCallback, useEffect, useState } from 'react';
import { ApiError, call, errorText } from '../../api/client';
import { StatusOtherEdit } from '../../api/codes';
import type { DsStatus } from '../../api/types';
import { localTime } from '../../utils/format';
import RetrievalPanel from './RetrievalPanel';

interface Values {
  url: string;
  apikey: string;
  prompt: string;
  temperature: number;
}

export default function AiSetup() {
  const { message } = App.useApp();
  const [ds, setDs] = useState<DsStatus | null>(null);
  const [saving, setSaving] = useState(false);
  const [loadError, setLoadError] = useState('');
  const [form] = Form.useForm<Values>();

  const load = useCallback(async () => {
    try {
      const v = await call<DsStatus>('/ds/detail');
      setDs(v);
      form.setFieldsValue({ url: v.url, apikey: v.apikey, prompt: v.prompt, temperature: Number(v.temperature.toFixed(2)) });
      setLoadError('');
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, [form]);

  useEffect(() => {
    load();
  }, [load]);

  const save = async (v: Values) => {
    if (!ds) return;
    setSaving(true);
    try {
      await call('/ds/modify', { ...ds, ...v, url: v.url.trim().replace(/\/+$/, '') });
      message.success('AI 设置已保存,下一次提问起生效');
      await load();
    } catch (e) {
      if (e instanceof ApiError && e.status === StatusOtherEdit) {
        message.warning('设置已被其他用户修改,已重新加载');
        await load();
      } else message.error(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  if (!ds && loadError)
    return <Result status="warning" title="无法读取 AI 设置" subTitle={loadError} extra={<Button onClick={load}>重试</Button>} />;
  if (!ds) return <Skeleton active />;

  return (
    <Row gutter={[16, 16]}>
      <Col xs={24} xl={15}>
        <Card
          className="page-card"
          title={
            <Space>
              <ApiOutlined />
              大模型服务
            </Space>
          }
        >
          {!ds.apikey && (
            <Alert
              type="warning"
              showIcon
              style={{ marginBottom: 16 }}
              message="尚未设置 API Key"
              description="没有 API Key 时,问答页的提问会直接提示未设置,无法生成回答。"
            />
          )}
          <Form form={form} layout="vertical" onFinish={save}>
            <Form.Item
              name="url"
              label="服务地址"
              extra="兼容 OpenAI 接口的服务基址,例如 https://api.deepseek.com;提问时请求「地址 + /chat/completions」"
              rules={[
                { required: true, whitespace: true, message: '请输入服务地址' },
                { pattern: /^https?:\/\/\S+$/, message: '地址应以 http:// 或 https:// 开头' },
              ]}
            >
              <Input placeholder="https://api.deepseek.com" />
            </Form.Item>
            <Form.Item name="apikey" label="API Key" extra="出于安全考虑只显示末尾几位;不修改则保留原来的 Key,清空则删除 Key">
              <Input.Password placeholder="sk-..." autoComplete="off" visibilityToggle />
            </Form.Item>
            <Form.Item name="prompt" label="系统提示词" extra="检索到的知识内容会接在提示词后面一起发给大模型">
              <Input.TextArea rows={6} maxLength={4000} />
            </Form.Item>
            <Form.Item label="温度 (temperature)" extra="越低回答越稳定,越高越有变化;依据制度作答建议 0.2 ~ 0.8">
              <Row gutter={12} align="middle">
                <Col flex="auto">
                  <Form.Item name="temperature" noStyle>
                    <Slider min={0} max={2} step={0.1} />
                  </Form.Item>
                </Col>
                <Col flex="100px">
                  <Form.Item name="temperature" noStyle>
                    <InputNumber min={0} max={2} step={0.1} style={{ width: '100%' }} aria-label="温度" />
                  </Form.Item>
                </Col>
              </Row>
            </Form.Item>
            <Button type="primary" htmlType="submit" loading={saving}>
              保存设置
            </Button>
          </Form>
        </Card>
        <RetrievalPanel />
      </Col>
      <Col xs={24} xl={9}>
        <Card className="page-card" title="当前参数(只读)">
          <Descriptions column={1} size="small">
            <Descriptions.Item label="状态">
              {ds.isfinish ? <Tag color="green">已配置</Tag> : <Tag color="orange">未保存过</Tag>}
            </Descriptions.Item>
            <Descriptions.Item label="最大输出 tokens">{ds.maxtokens}</Descriptions.Item>
            <Descriptions.Item label="top_p">{Number(ds.topp.toFixed(3))}</Descriptions.Item>
            <Descriptions.Item label="top_k">{ds.topk}</Descriptions.Item>
            <Descriptions.Item label="最后保存">{localTime(ds.modifydate) || '-'}</Descriptions.Item>
          </Descriptions>
        </Card>
      </Col>
    </Row>
  );
}
