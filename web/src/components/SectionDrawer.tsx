// The section a source points to, between its previous and next section, the matched words
// marked. The server may refuse a source it no longer knows: its message is shown.
import { Alert, Drawer, Skeleton, Tag } from 'antd';
import { useEffect, useState } from 'react';
import { errorText } from '../api/client';
import { sourceSection } from '../api/retrieval';
import type { Source, SourceSection } from '../api/types';
import Highlighted, { sectionLabel } from './Highlighted';

interface Props {
  // The source to show; null keeps the drawer closed.
  source: Source | null;
  onClose: () => void;
  // Loads the section (a seam for tests); the server's /chat/source by default.
  load?: (hid: number, serialnumber: number) => Promise<SourceSection>;
}

type State = { kind: 'loading' } | { kind: 'error'; text: string } | { kind: 'done'; doc: SourceSection };

export default function SectionDrawer({ source, onClose, load = sourceSection }: Props) {
  const [state, setState] = useState<State>({ kind: 'loading' });

  useEffect(() => {
    if (!source) return;
    let live = true;
    setState({ kind: 'loading' });
    load(source.hid, source.serialnumber).then(
      (doc) => live && setState({ kind: 'done', doc }),
      (e) => live && setState({ kind: 'error', text: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [source, load]);

  const name = (state.kind === 'done' && state.doc.name) || source?.name || '';
  return (
    <Drawer
      open={!!source}
      onClose={onClose}
      title={name ? `《${name}》` : '原文段落'}
      width={Math.min(560, typeof window === 'undefined' ? 560 : window.innerWidth)}
      className="section-drawer"
      destroyOnHidden
    >
      {source && state.kind === 'loading' && <Skeleton active />}
      {source && state.kind === 'error' && <Alert type="warning" showIcon message="无法打开这个段落" description={state.text} />}
      {source && state.kind === 'done' && (
        <div className="section-list" data-testid="section-list">
          {source.words.length > 0 && (
            <div className="section-words">
              匹配的词:
              {source.words.map((w) => (
                <Tag key={w} color="gold">
                  {w}
                </Tag>
              ))}
            </div>
          )}
          {state.doc.sections.length === 0 && <Alert type="info" showIcon message="这个段落已经不在知识库中" />}
          {state.doc.sections.map((s) => {
            const current = s.serialnumber === source.serialnumber;
            return (
              <section key={s.serialnumber} className={'section-block' + (current ? ' current' : '')} aria-current={current ? 'true' : undefined}>
                <div className="section-head">
                  {sectionLabel(s.serialnumber)}
                  {current ? <Tag color="cyan">引用的段落</Tag> : <Tag>{s.serialnumber < source.serialnumber ? '上一段' : '下一段'}</Tag>}
                </div>
                <Highlighted className="section-text" text={s.sectiontxt} words={source.words} />
              </section>
            );
          })}
        </div>
      )}
    </Drawer>
  );
}
