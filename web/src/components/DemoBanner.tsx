// `make demo` names the service "tidewell-demo": every page then says plainly that retrieval
// runs on random weights and that answers come from a stand-in provider.
import { Alert } from 'antd';
import { useEffect, useState } from 'react';
import { call } from '../api/client';

export const DEMO_NAME = 'tidewell-demo';

let demo: Promise<boolean> | null = null;
function isDemo(): Promise<boolean> {
  demo ??= call<{ name: string }>('/pub/ping', undefined, { auth: false })
    .then((p) => p?.name === DEMO_NAME)
    .catch(() => false);
  return demo;
}

export default function DemoBanner() {
  const [show, setShow] = useState(false);
  useEffect(() => {
    isDemo().then(setShow);
  }, []);
  if (!show) return null;
  return (
    <Alert
      banner
      type="warning"
      className="demo-banner"
      message="演示模式:检索使用随机权重的替身向量模型,回答来自模拟的大模型服务,都不代表真实效果。正式使用请运行 make run。"
    />
  );
}
