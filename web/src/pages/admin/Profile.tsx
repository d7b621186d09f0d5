// The user's own profile (mobile, e-mail, description) and the password change.
import { App, Button, Card, Descriptions, Form, Input, Tabs, Tag } from 'antd';
import { useEffect, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { changePassword } from '../../api/auth';
import { ApiError, call, errorText } from '../../api/client';
import { StatusOtherEdit } from '../../api/codes';
import { clearToken } from '../../api/session';
import type { User } from '../../api/types';
import { localTime } from '../../utils/format';
import { useUser } from './userContext';

function ProfileForm() {
  const { message } = App.useApp();
  const { user, reload } = useUser();
  const [form] = Form.useForm();
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    form.setFieldsValue({ mobile: user.mobile, email: user.email, description: user.description });
  }, [user, form]);

  const save = async (v: Pick<User, 'mobile' | 'email' | 'description'>) => {
    setSaving(true);
    try {
      await call('/user/modifyprofile', { ...user, ...v });
      message.success('个人资料已保存');
      await reload();
    } catch (e) {
      if (e instanceof ApiError && e.status === StatusOtherEdit) {
        message.warning('资料已被其他地方修改,已重新加载');
        await reload();
      } else message.error(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <>
      <Descriptions column={{ xs: 1, sm: 2 }} size="small" style={{ marginBottom: 24 }}>
        <Descriptions.Item label="用户名">{user.code}</Descriptions.Item>
        <Descriptions.Item label="姓名">{user.name}</Descriptions.Item>
        <Descriptions.Item label="角色">
          {(user.roles ?? []).map((r) => (
            <Tag key={r.id} color={r.name === 'systemadmin' ? 'cyan' : undefined}>
              {r.name === 'systemadmin' ? '系统管理员' : r.name === 'public' ? '普通用户' : r.name}
            </Tag>
          ))}
        </Descriptions.Item>
        <Descriptions.Item label="创建时间">{localTime(user.createdate)}</Descriptions.Item>
      </Descriptions>
      <Form form={form} layout="vertical" onFinish={save} style={{ maxWidth: 520 }}>
        <Form.Item name="mobile" label="手机号码" rules={[{ pattern: /^[0-9+\-\s]{0,20}$/, message: '请输入有效的手机号码' }]}>
          <Input placeholder="手机号码" autoComplete="tel" />
        </Form.Item>
        <Form.Item name="email" label="电子邮件" rules={[{ type: 'email', message: '请输入有效的电子邮件地址' }]}>
          <Input placeholder="name@example.com" autoComplete="email" />
        </Form.Item>
        <Form.Item name="description" label="个人说明">
          <Input.TextArea rows={3} maxLength={500} showCount />
        </Form.Item>
        <Button type="primary" htmlType="submit" loading={saving}>
          保存资料
        </Button>
      </Form>
    </>
  );
}

function PasswordForm() {
  const { message } = App.useApp();
  const { user } = useUser();
  const navigate = useNavigate();
  const [form] = Form.useForm();
  const [saving, setSaving] = useState(false);

  const save = async (v: { old: string; next: string; confirm: string }) => {
    setSaving(true);
    try {
      await changePassword(user, v.old, v.next, v.confirm);
      message.success('密码已修改,请重新登录');
      clearToken();
      navigate('/login?changed=1&redirect=' + encodeURIComponent('/private/my/profile'), { replace: true });
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Form form={form} layout="vertical" onFinish={save} style={{ maxWidth: 420 }} autoComplete="off">
      <input type="text" name="username" value={user.code} autoComplete="username" readOnly hidden />
      <Form.Item name="old" label="当前密码" rules={[{ required: true, message: '请输入当前密码' }]}>
        <Input.Password autoComplete="current-password" />
      </Form.Item>
      <Form.Item
        name="next"
        label="新密码"
        rules={[
          { required: true, message: '请输入新密码' },
          { min: 8, message: '新密码至少 8 个字符' },
        ]}
        hasFeedback
      >
        <Input.Password autoComplete="new-password" />
      </Form.Item>
      <Form.Item
        name="confirm"
        label="确认新密码"
        dependencies={['next']}
        hasFeedback
        rules={[
          { required: true, message: '请再次输入新密码' },
          ({ getFieldValue }) => ({
            validator: (_, v) => (!v || getFieldValue('next') === v ? Promise.resolve() : Promise.reject(new Error('两次输入的密码不一致'))),
          }),
        ]}
      >
        <Input.Password autoComplete="new-password" />
      </Form.Item>
      <Button type="primary" htmlType="submit" loading={saving}>
        修改密码
      </Button>
    </Form>
  );
}

export default function Profile() {
  const [params, setParams] = useSearchParams();
  const tab = params.get('tab') === 'password' ? 'password' : 'profile';
  return (
    <Card className="page-card">
      <Tabs
        activeKey={tab}
        onChange={(k) => setParams(k === 'password' ? { tab: 'password' } : {}, { replace: true })}
        items={[
          { key: 'profile', label: '个人资料', children: <ProfileForm /> },
          { key: 'password', label: '修改密码', children: <PasswordForm /> },
        ]}
      />
    </Card>
  );
}
