// The start page's name and introduction, with a preview.
import { App, Button, Card, Col, Form, Input, Result, Row, Skeleton, Typography } from 'antd';
import { useCallback, useEffect, useState } from 'react';
import { ApiError, call, errorText } from '../../api/client';
import { StatusOtherEdit } from '../../api/codes';
import { BUILT_IN_SLOGAN, getLanding } from '../../api/landing';
import type { LandingPageInfo } from '../../api/types';
import { localTime } from '../../utils/format';

export default function LandingSetup() {
  const { message } = App.useApp();
  const [info, setInfo] = useState<LandingPageInfo | null>(null);
  const [saving, setSaving] = useState(false);
  const [loadError, setLoadError] = useState('');
  const [form] = Form.useForm();
  const name = Form.useWatch('sysnamedisp', form);
  const intro = Form.useWatch('introtext', form);

  const load = useCallback(async () => {
    try {
      const v = await getLanding();
      setInfo(v);
      form.setFieldsValue({ sysnamedisp: v.sysnamedisp, introtext: v.defaultflag === 1 ? BUILT_IN_SLOGAN : v.introtext });
      setLoadError('');
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, [form]);

  useEffect(() => {
    load();
  }, [load]);

  const save = async (v: { sysnamedisp: string; introtext: string }) => {
    if (!info) return;
    setSaving(true);
    try {
      const saved = await call<LandingPageInfo>('/land/modify', { ...info, ...v });
      setInfo(saved);
      message.success('首页设置已保存');
    } catch (e) {
      if (e instanceof ApiError && e.status === StatusOtherEdit) {
        message.warning('首页设置已被其他用户修改,已重新加载');
        await load();
      } else message.error(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  if (!info && loadError)
    return <Result status="warning" title="无法读取首页设置" subTitle={loadError} extra={<Button onClick={load}>重试</Button>} />;
  if (!info) return <Skeleton active />;

  return (
    <Row gutter={[16, 16]}>
      <Col xs={24} lg={12}>
        <Card title="首页文字" className="page-card">
          <Form form={form} layout="vertical" onFinish={save}>
            <Form.Item name="sysnamedisp" label="系统名称" rules={[{ required: true, whitespace: true, message: '请输入系统名称' }]}>
              <Input maxLength={40} showCount />
            </Form.Item>
            <Form.Item name="introtext" label="介绍语" extra="显示在问答页标题下方的一句话">
              <Input.TextArea rows={3} maxLength={200} />
            </Form.Item>
            <Button type="primary" htmlType="submit" loading={saving}>
              保存
            </Button>
            {info.modifydate && (
              <Typography.Text type="secondary" style={{ marginLeft: 16 }}>
                最后修改:{localTime(info.modifydate)}
                {info.modifyuser?.name ? ` · ${info.modifyuser.name}` : ''}
              </Typography.Text>
            )}
          </Form>
        </Card>
      </Col>
      <Col xs={24} lg={12}>
        <Card title="预览" className="page-card">
          <div className="home" style={{ minHeight: 220, borderRadius: 12 }}>
            <section className="hero" style={{ padding: '40px 16px' }}>
              <h1>{name || ' '}</h1>
              <p className="intro">{intro || ' '}</p>
            </section>
          </div>
        </Card>
      </Col>
    </Row>
  );
}
