import { LockOutlined, UserOutlined } from '@ant-design/icons';
import { Alert, Button, Form, Input } from 'antd';
import { useState } from 'react';
import { Link, useNavigate, useSearchParams } from 'react-router-dom';
import { login } from '../api/auth';
import { errorText } from '../api/client';
import { DEFAULT_NAME, useLanding } from '../api/landing';

// Only paths of this site are followed after login.
export function safeRedirect(target: string | null): string {
  if (!target || !target.startsWith('/') || target.startsWith('//') || target.startsWith('/login')) return '/private/dashboard';
  return target;
}

export default function Login() {
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const { info } = useLanding();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const expired = params.get('expired') === '1';
  const changed = params.get('changed') === '1';

  const onFinish = async (v: { usercode: string; password: string }) => {
    setBusy(true);
    setError('');
    try {
      await login(v.usercode.trim(), v.password);
      navigate(safeRedirect(params.get('redirect')), { replace: true });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="login-page">
      <div className="login-card">
        <Link to="/" className="login-brand">
          <img src="/favicon.svg" alt="" width={40} height={40} />
          <span>{info?.sysnamedisp || DEFAULT_NAME}</span>
        </Link>
        <h2>登录管理后台</h2>
        {changed && !error && <Alert type="success" showIcon message="密码已修改,请用新密码重新登录" className="login-alert" />}
        {expired && !changed && !error && <Alert type="warning" showIcon message="登录已过期,请重新登录" className="login-alert" />}
        {error && <Alert type="error" showIcon message={error} className="login-alert" role="alert" />}
        <Form layout="vertical" onFinish={onFinish} requiredMark={false} size="large" autoComplete="on">
          <Form.Item name="usercode" label="用户名" rules={[{ required: true, whitespace: true, message: '请输入用户名' }]}>
            <Input prefix={<UserOutlined />} placeholder="用户名" autoComplete="username" autoFocus />
          </Form.Item>
          <Form.Item name="password" label="密码" rules={[{ required: true, message: '请输入密码' }]}>
            <Input.Password prefix={<LockOutlined />} placeholder="密码" autoComplete="current-password" />
          </Form.Item>
          <Button type="primary" htmlType="submit" block loading={busy}>
            登录
          </Button>
        </Form>
        <p className="login-foot">
          <Link to="/">← 返回问答页</Link>
        </p>
      </div>
    </div>
  );
}
