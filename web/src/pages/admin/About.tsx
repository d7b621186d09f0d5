import { Card, Descriptions, Space, Typography } from 'antd';
import { useEffect, useState } from 'react';
import { call } from '../../api/client';
import { DEFAULT_NAME, useLanding } from '../../api/landing';

interface Ping {
  globalpath: string;
  name: string;
}

export default function About() {
  const { info } = useLanding();
  const [ping, setPing] = useState<Ping | null>(null);
  useEffect(() => {
    call<Ping>('/pub/ping', undefined, { auth: false })
      .then(setPing)
      .catch(() => setPing(null));
  }, []);

  return (
    <Card className="page-card">
      <Space align="start" size={20} wrap>
        <img src="/logo192.png" alt="" className="about-logo" />
        <div>
          <Typography.Title level={3} style={{ marginTop: 0 }}>
            {info?.sysnamedisp || DEFAULT_NAME}
          </Typography.Title>
          <Typography.Paragraph type="secondary">
            部署在本单位内部的知识库问答系统:把规章制度、操作手册、工作流程等文档存入知识库,任何能访问本服务的人都可以用中文提问,由大模型依据这些文档生成回答,并逐字显示。
          </Typography.Paragraph>
        </div>
      </Space>
      <Descriptions column={1} bordered size="small" style={{ marginTop: 16 }}>
        <Descriptions.Item label="服务名称">{ping?.name || '-'}</Descriptions.Item>
        <Descriptions.Item label="接口地址">{ping ? window.location.origin + ping.globalpath : '-'}</Descriptions.Item>
        <Descriptions.Item label="检索方式">文档按段落切分,每段经中文分词后由本地向量模型(bge-small-zh-v1.5)编码;提问时找出最相近的段落及其前后文,交给大模型作答。</Descriptions.Item>
        <Descriptions.Item label="数据存放">所有文档、词典和设置都保存在服务器本地的一个 SQLite 数据库文件中。</Descriptions.Item>
      </Descriptions>
      <Typography.Title level={5} style={{ marginTop: 24 }}>
        使用步骤
      </Typography.Title>
      <ol>
        <li>在「设置 → AI设置」中填写大模型服务的地址和 API Key。</li>
        <li>在「知识库」中添加文档,可直接粘贴文字或导入文本文件。</li>
        <li>如有本单位特有的术语,在「自然语言处理 → 自定义分词」中添加,并用预览检查切分效果。</li>
        <li>打开问答页提问,回答会依据知识库的内容逐字生成。</li>
      </ol>
    </Card>
  );
}
