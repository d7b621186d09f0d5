// Shows how the segmenter cuts a sentence right now, stop words struck through, so that whoever
// keeps the dictionaries sees the effect of a change at once.
import { ScissorOutlined } from '@ant-design/icons';
import { Alert, Button, Card, Input, Space, Typography } from 'antd';
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../api/client';
import { cutPreview, markStopWords, type CutPiece } from '../api/dictionary';

interface Props {
  // Changes whenever the dictionary changed; the preview is cut again then.
  version: number;
  // Texts to mark as the user's own entries.
  highlight: Set<string>;
  sample: string;
}

export default function CutPreviewBox({ version, highlight, sample }: Props) {
  const [text, setText] = useState(sample);
  const [pieces, setPieces] = useState<CutPiece[] | null>(null);
  const [cut, setCut] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const textRef = useRef(text);
  textRef.current = text;

  const run = useCallback(async () => {
    const t = textRef.current;
    if (!t.trim()) {
      setPieces([]);
      setCut('');
      return;
    }
    setBusy(true);
    try {
      const p = await cutPreview(t);
      setPieces(markStopWords(p));
      setCut(p.cut);
      setError('');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    run();
  }, [version, run]);

  return (
    <Card
      className="page-card"
      size="small"
      title={
        <Space>
          <ScissorOutlined />
          分词效果预览
        </Space>
      }
    >
      <Space.Compact style={{ width: '100%' }}>
        <Input
          value={text}
          onChange={(e) => setText(e.target.value)}
          onPressEnter={run}
          placeholder="输入一句话,查看它被如何切分"
          aria-label="预览文本"
          maxLength={2000}
        />
        <Button type="primary" onClick={run} loading={busy}>
          切分
        </Button>
      </Space.Compact>
      {error && <Alert type="error" showIcon message={error} style={{ marginTop: 12 }} />}
      {pieces && (
        <>
          <div className="cut-words" data-testid="cut-words">
            {pieces.length === 0 && <Typography.Text type="secondary">没有可切分的内容</Typography.Text>}
            {pieces.map((p, i) => (
              <span
                key={i}
                className={'cut-word' + (p.stop ? ' stop' : '') + (highlight.has(p.stop ? p.text : p.text.toLowerCase()) || highlight.has(p.text) ? ' hit' : '')}
                title={p.stop ? '停用词:不参与检索' : '参与检索的词'}
              >
                {p.text}
              </span>
            ))}
          </div>
          <div className="cut-legend">
            <span>
              <span className="cut-word">词</span> 参与检索
            </span>
            <span>
              <span className="cut-word stop">词</span> 停用词,被忽略
            </span>
            <span>
              <span className="cut-word hit">词</span> 本页的词条
            </span>
            <span>检索用文本:{cut || '(空)'}</span>
          </div>
        </>
      )}
    </Card>
  );
}
