// The retrieval test: a question goes through retrieval as an answer would use it, without asking
// the model and without a chat log row. The page shows how the question was cut and the sections
// found, best first, each with its fused, vector and keyword scores and the matched words marked.
import { SearchOutlined } from '@ant-design/icons';
import { Alert, Button, Card, Empty, Input, Radio, Select, Space, Tag, Typography } from 'antd';
import { useEffect, useState } from 'react';
import { errorText } from '../../api/client';
import { TEST_LIMITS, TEST_MODES, hitTest as serverHitTest, retrievalSettings } from '../../api/retrieval';
import type { HitTestResult, RetrievalMode, TestMode } from '../../api/types';
import Highlighted, { sectionLabel } from '../../components/Highlighted';
import { scoreText } from '../../utils/format';

const MAX_QUESTION = 4000;

interface Props {
  // The test and the mode in force (seams for tests); the server's by default.
  run?: (question: string, mode: TestMode, limit: number) => Promise<HitTestResult>;
  currentMode?: () => Promise<RetrievalMode>;
}

const serverMode = async () => (await retrievalSettings()).mode;

export default function HitTest({ run = serverHitTest, currentMode = serverMode }: Props) {
  const [question, setQuestion] = useState('');
  const [mode, setMode] = useState<TestMode>('hybrid');
  const [limit, setLimit] = useState(TEST_LIMITS[0]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [result, setResult] = useState<(HitTestResult & { mode: TestMode }) | null>(null);

  // The mode in force is the one to test first; hybrid when it cannot be read.
  useEffect(() => {
    let live = true;
    currentMode().then(
      (m) => live && (m === 'vector' || m === 'hybrid') && setMode(m),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [currentMode]);

  const test = async () => {
    const q = question.trim();
    if (!q || busy) return;
    setBusy(true);
    setError('');
    try {
      setResult({ ...(await run(q, mode, limit)), mode });
    } catch (e) {
      setError(errorText(e));
      setResult(null);
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      <Card
        className="page-card"
        title={
          <Space>
            <SearchOutlined />
            检索测试
          </Space>
        }
      >
        <Typography.Paragraph type="secondary">
          输入一个问题,查看知识库会找到哪些段落、各自的得分,以及问题被切分成了哪些词。测试不会询问大模型,也不计入问答记录。
        </Typography.Paragraph>
        <Input.TextArea
          value={question}
          onChange={(e) => setQuestion(e.target.value)}
          onPressEnter={(e) => {
            if (!e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              test();
            }
          }}
          placeholder="例如:年假有多少天?"
          autoSize={{ minRows: 2, maxRows: 6 }}
          maxLength={MAX_QUESTION}
          aria-label="测试问题"
        />
        <Space className="toolbar" wrap style={{ marginTop: 12 }}>
          <Radio.Group
            optionType="button"
            buttonStyle="solid"
            options={TEST_MODES}
            value={mode}
            onChange={(e) => setMode(e.target.value as TestMode)}
            aria-label="检索方式"
          />
          <Select
            value={limit}
            onChange={setLimit}
            options={TEST_LIMITS.map((n) => ({ value: n, label: `前 ${n} 条` }))}
            style={{ width: 110 }}
            aria-label="显示条数"
          />
          <Button type="primary" icon={<SearchOutlined />} onClick={test} loading={busy} disabled={!question.trim()}>
            测试
          </Button>
        </Space>
        {error && <Alert type="error" showIcon message={error} style={{ marginTop: 12 }} />}
        {result && (
          <div className="question-cut" data-testid="question-cut">
            <Typography.Text type="secondary">问题分词:</Typography.Text>
            {result.words.length === 0 && <Typography.Text type="secondary">(没有参与检索的词)</Typography.Text>}
            {result.words.map((w, i) => (
              <span key={i} className="cut-word">
                {w}
              </span>
            ))}
          </div>
        )}
      </Card>

      {result && (
        <div className="hit-list" data-testid="hit-list">
          {result.hits.length === 0 && (
            <Card className="page-card">
              <Empty description="没有找到相关段落" />
            </Card>
          )}
          {result.hits.map((h, i) => (
            <Card
              key={`${h.hid}-${h.serialnumber}-${i}`}
              className="page-card hit-card"
              size="small"
              title={
                <span>
                  <span className="hit-rank">#{i + 1}</span>《{h.name || `文档 ${h.hid}`}》 {sectionLabel(h.serialnumber)}
                </span>
              }
            >
              <div className="hit-scores">
                <span>
                  {result.mode === 'hybrid' ? '综合得分' : '得分'} <b data-score="score">{scoreText(h.score)}</b>
                </span>
                <span>
                  向量得分 <b data-score="vector">{scoreText(h.vectorscore)}</b>
                </span>
                <span>
                  关键词得分 <b data-score="keyword">{scoreText(h.keywordscore)}</b>
                </span>
                {h.words.length > 0 && (
                  <span>
                    匹配的词{' '}
                    {h.words.map((w) => (
                      <Tag key={w} color="gold">
                        {w}
                      </Tag>
                    ))}
                  </span>
                )}
              </div>
              <Highlighted className="section-text" text={h.sectiontxt} words={h.words} />
            </Card>
          ))}
        </div>
      )}
    </>
  );
}
