import { Button, Result } from 'antd';
import { Component, type ReactNode } from 'react';

interface State {
  error: Error | null;
}

// Catches a page that fails to render or to load (a chunk missing after the server was updated).
export default class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  render() {
    if (!this.state.error) return this.props.children;
    const chunk = /Failed to fetch dynamically imported module|Importing a module script failed/.test(this.state.error.message);
    return (
      <Result
        status="error"
        title={chunk ? '页面文件加载失败' : '页面出错了'}
        subTitle={chunk ? '服务可能刚刚更新,请刷新页面后重试。' : this.state.error.message}
        extra={
          <Button type="primary" onClick={() => window.location.reload()}>
            刷新页面
          </Button>
        }
      />
    );
  }
}
