import { Button, Result } from 'antd';
import { useNavigate } from 'react-router-dom';

export default function NotFound({ inside }: { inside?: boolean }) {
  const navigate = useNavigate();
  return (
    <Result
      status="404"
      title="页面不存在"
      subTitle="您访问的地址没有对应的页面。"
      extra={
        <Button type="primary" onClick={() => navigate(inside ? '/private/dashboard' : '/')}>
          {inside ? '回到首页' : '回到问答页'}
        </Button>
      }
    />
  );
}
