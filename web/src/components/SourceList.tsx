// The sources under an answer: one entry per section the answer drew on, best first, with the
// document's name, the section's number and the question's words that matched it. A click opens
// the section.
import { FileTextOutlined } from '@ant-design/icons';
import type { Source } from '../api/types';
import { sectionLabel } from './Highlighted';

interface Props {
  sources: Source[];
  onOpen: (s: Source) => void;
}

export default function SourceList({ sources, onOpen }: Props) {
  if (sources.length === 0) return null;
  return (
    <div className="sources" data-testid="sources">
      <div className="sources-title">参考来源</div>
      <ol className="source-list">
        {sources.map((s, i) => (
          <li key={`${s.hid}-${s.serialnumber}-${i}`}>
            <button type="button" className="source" onClick={() => onOpen(s)} title="查看原文段落">
              <FileTextOutlined className="source-icon" />
              <span className="source-name">{s.name || `文档 ${s.hid}`}</span>
              <span className="source-section">{sectionLabel(s.serialnumber)}</span>
              {s.words.length > 0 && (
                <span className="source-words" aria-label="匹配的词">
                  {s.words.map((w) => (
                    <span key={w} className="source-word">
                      {w}
                    </span>
                  ))}
                </span>
              )}
            </button>
          </li>
        ))}
      </ol>
    </div>
  );
}
