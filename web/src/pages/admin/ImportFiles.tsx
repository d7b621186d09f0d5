// Importing files into the knowledge base: many at once, picked or dropped. Each file is read,
// its text extracted in the import worker (Word, PDF, HTML, Markdown, CSV, text in any of the
// usual Chinese encodings) and shown for review — first lines, size, a name to edit (checked as
// a typed name is, with a free suffixed name one click away), a description. Storing goes one
// file at a time, with the server's section progress; the summary names every file not stored
// and why. A refused file never stops the others.
import { CloseOutlined, FileTextOutlined, InboxOutlined } from '@ant-design/icons';
import { Alert, Button, Drawer, Input, Progress, Space, Tag, Typography } from 'antd';
import { useCallback, useEffect, useRef, useState, type DragEvent } from 'react';
import { ApiError, errorText } from '../../api/client';
import { addKnowledge, checkKnowledgeName, knowledgeProgress } from '../../api/knowledge';
import {
  MAX_DESCRIPTION_CHARS,
  MAX_FILE_BYTES,
  documentRecord,
  fitName,
  freeName,
  oversize,
  recordBytes,
  type TextStats,
} from '../../import/batch';
import { IMPORT_EXTENSIONS, baseName } from '../../import/extract';
import { Extractor } from '../../import/extractor';
import { byteSize, charCount, thousands } from '../../utils/format';

type Phase = 'reading' | 'extracting' | 'ready' | 'storing' | 'stored' | 'refused';

interface Item {
  key: number;
  file: File;
  phase: Phase;
  name: string;
  description: string;
  text: string;
  stats: TextStats;
  reason: string;
  // Pages read (extracting) or sections embedded (storing).
  done: number;
  total: number;
  nameError: string;
  suggestion: string;
  checking: boolean;
}

const PHASE: Record<Phase, { label: string; color: string }> = {
  reading: { label: '读取中', color: 'processing' },
  extracting: { label: '提取文字中', color: 'processing' },
  ready: { label: '待导入', color: 'blue' },
  storing: { label: '写入中', color: 'processing' },
  stored: { label: '已导入', color: 'success' },
  refused: { label: '未导入', color: 'error' },
};

// Files dragged over an element: true when the drag carries files (not text or a link).
export const dragHasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes('Files');

interface Props {
  open: boolean;
  // Files dropped on the page before the drawer opened; taken once per change.
  dropped: File[];
  maxBody: number | null;
  onClose: () => void;
  // A document was stored (the list should reload).
  onStored: () => void;
}

export default function ImportFiles({ open, dropped, maxBody, onClose, onStored }: Props) {
  // The files, in a ref so that every step (checks, storing) sees the latest names at once, not
  // after the next render; `setItems` replaces the list and renders.
  const itemsRef = useRef<Item[]>([]);
  const [, setVersion] = useState(0);
  const setItems = useCallback((update: (list: Item[]) => Item[]) => {
    itemsRef.current = update(itemsRef.current);
    setVersion((v) => v + 1);
  }, []);
  const items = itemsRef.current;
  const [storing, setStoring] = useState(false);
  const [finished, setFinished] = useState(false);
  const [over, setOver] = useState(false);
  const nextKey = useRef(1);
  const extractor = useRef<Extractor | null>(null);
  const reading = useRef<Promise<void>>(Promise.resolve());
  const checks = useRef(new Map<number, number>());
  const pickRef = useRef<HTMLInputElement>(null);
  const maxBodyRef = useRef(maxBody);
  maxBodyRef.current = maxBody;

  const patch = useCallback((key: number, p: Partial<Item>) => {
    setItems((list) => list.map((it) => (it.key === key ? { ...it, ...p } : it)));
  }, [setItems]);

  useEffect(
    () => () => {
      extractor.current?.dispose();
      extractor.current = null;
    },
    [],
  );

  // Whether `name` is taken by a file of this batch: by one before the file `key` (the first of
  // two files with one name keeps it), or with `anywhere`, by any other (for suggestions).
  const takenInBatch = (key: number, name: string, anywhere = false) => {
    const n = name.trim();
    for (const it of itemsRef.current) {
      if (it.key === key) {
        if (!anywhere) return false;
        continue;
      }
      if (it.phase !== 'refused' && it.name.trim() === n) return true;
    }
    return false;
  };

  // The check a typed name gets: the server's answer for a clash, and a free suffixed name.
  const checkName = useCallback(
    async (key: number, name: string) => {
      const seq = (checks.current.get(key) ?? 0) + 1;
      checks.current.set(key, seq);
      const stale = () => checks.current.get(key) !== seq;
      const n = name.trim();
      if (!n) return patch(key, { nameError: '请输入文档名称', suggestion: '', checking: false });
      if (charCount(n) > 100) return patch(key, { nameError: '最多 100 个字符', suggestion: '', checking: false });
      patch(key, { checking: true });
      let error = '';
      if (takenInBatch(key, n)) error = '与本次导入的另一个文件同名';
      else {
        try {
          await checkKnowledgeName(n, 0);
        } catch (e) {
          error = errorText(e);
        }
      }
      if (stale()) return;
      let suggestion = '';
      if (error) {
        const taken = async (c: string) => {
          if (takenInBatch(key, c, true)) return true;
          try {
            await checkKnowledgeName(c, 0);
            return false;
          } catch {
            return true;
          }
        };
        suggestion = (await freeName(n, taken)) ?? '';
        if (stale()) return;
      }
      patch(key, { nameError: error, suggestion, checking: false });
    },
    [patch],
  );

  // A file's name changed: the files after it that are waiting may clash with it, or no longer.
  const recheckAfter = useCallback(
    (key: number) => {
      const list = itemsRef.current;
      const at = list.findIndex((x) => x.key === key);
      for (const it of list.slice(at + 1)) if (it.phase === 'ready') checkName(it.key, it.name);
    },
    [checkName],
  );

  const readOne = useCallback(
    async (it: Item) => {
      // A file removed, or the drawer closed, before its turn: nothing more to do.
      const gone = () => !itemsRef.current.some((x) => x.key === it.key);
      if (gone()) return;
      const refuse = (reason: string) => patch(it.key, { phase: 'refused', reason });
      if (it.file.size > MAX_FILE_BYTES) return refuse(`文件过大(${byteSize(it.file.size)},最多读取 ${byteSize(MAX_FILE_BYTES)})`);
      let bytes: ArrayBuffer;
      try {
        bytes = await it.file.arrayBuffer();
      } catch {
        return refuse('无法读取文件(可能已被移动或删除)');
      }
      if (gone()) return;
      patch(it.key, { phase: 'extracting' });
      extractor.current ??= new Extractor();
      const got = await extractor.current.extract(it.file.name, bytes, (done, total) => patch(it.key, { done, total }));
      if (!got.ok) return refuse(got.reason);
      const description = got.description.slice(0, MAX_DESCRIPTION_CHARS);
      const big = oversize(recordBytes(it.name, description, got.stats), maxBodyRef.current);
      if (big) return refuse(big);
      patch(it.key, { phase: 'ready', text: got.text, stats: got.stats, description, done: 0, total: 0 });
      await checkName(it.key, it.name);
    },
    [patch, checkName],
  );

  const addFiles = useCallback(
    (files: File[]) => {
      if (files.length === 0) return;
      setFinished(false);
      const added: Item[] = files.map((file) => ({
        key: nextKey.current++,
        file,
        phase: 'reading',
        name: fitName(baseName(file.name)),
        description: '',
        text: '',
        stats: { chars: 0, bytes: 0, jsonBytes: 2, preview: [] },
        reason: '',
        done: 0,
        total: 0,
        nameError: '',
        suggestion: '',
        checking: false,
      }));
      setItems((list) => [...list.filter((it) => it.phase !== 'stored' && it.phase !== 'refused'), ...added]);
      for (const it of added) reading.current = reading.current.then(() => readOne(it));
    },
    [readOne, setItems],
  );

  useEffect(() => {
    if (dropped.length > 0) addFiles(dropped);
  }, [dropped, addFiles]);

  const store = async () => {
    setStoring(true);
    let stored = 0;
    for (const it of itemsRef.current) {
      const cur = itemsRef.current.find((x) => x.key === it.key);
      if (!cur || cur.phase !== 'ready' || cur.nameError) continue;
      const big = oversize(recordBytes(cur.name, cur.description, cur.stats), maxBodyRef.current);
      if (big) {
        patch(cur.key, { phase: 'refused', reason: big });
        continue;
      }
      const record = documentRecord(cur.name, cur.description, cur.text);
      patch(cur.key, { phase: 'storing', done: 0, total: 0 });
      const timer = window.setInterval(async () => {
        try {
          const job = (await knowledgeProgress()).find((j) => j.op === 'add' && j.name === record.name);
          if (job) patch(cur.key, { done: job.embedded, total: job.total });
        } catch {
          /* the progress is a nicety; the add's own answer decides */
        }
      }, 700);
      try {
        await addKnowledge(record);
        patch(cur.key, { phase: 'stored' });
        stored++;
      } catch (e) {
        patch(cur.key, { phase: 'refused', reason: e instanceof ApiError ? e.message : errorText(e) });
      } finally {
        window.clearInterval(timer);
      }
    }
    setStoring(false);
    setFinished(true);
    if (stored > 0) onStored();
  };

  const close = () => {
    if (storing) return;
    extractor.current?.dispose();
    extractor.current = null;
    setItems(() => []);
    setFinished(false);
    onClose();
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    addFiles(Array.from(e.dataTransfer.files));
  };

  const busy = items.some((it) => it.phase === 'reading' || it.phase === 'extracting' || it.checking);
  const ready = items.filter((it) => it.phase === 'ready');
  const blocked = ready.filter((it) => it.nameError);
  const storedCount = items.filter((it) => it.phase === 'stored').length;
  const refused = items.filter((it) => it.phase === 'refused');

  return (
    <Drawer
      title="导入文件"
      open={open}
      onClose={close}
      width={Math.min(860, typeof window === 'undefined' ? 860 : window.innerWidth)}
      maskClosable={!storing}
      destroyOnHidden
      extra={
        <Space>
          <Button onClick={close} disabled={storing}>
            {finished ? '完成' : '取消'}
          </Button>
          <Button type="primary" onClick={store} loading={storing} disabled={busy || ready.length === 0 || blocked.length > 0}>
            {ready.length > 0 ? `导入 ${ready.length} 篇` : '导入'}
          </Button>
        </Space>
      }
    >
      <div
        className={'import-drop' + (over ? ' over' : '')}
        data-testid="import-drop"
        role="button"
        tabIndex={0}
        onClick={() => !storing && pickRef.current?.click()}
        onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && !storing && pickRef.current?.click()}
        onDragOver={(e) => {
          if (!dragHasFiles(e) || storing) return;
          e.preventDefault();
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={(e) => !storing && onDrop(e)}
      >
        <InboxOutlined className="import-drop-icon" />
        <div>把文件拖到这里,或点击选择文件(可多选)</div>
        <Typography.Text type="secondary">
          支持 Word(.docx)、PDF、网页(.html)、Markdown、CSV 和文本文件(UTF-8、GBK 等编码)
          {maxBody !== null ? `;每篇文档最多 ${byteSize(maxBody)}` : ''}
        </Typography.Text>
      </div>
      <input
        ref={pickRef}
        type="file"
        multiple
        hidden
        accept={IMPORT_EXTENSIONS.join(',')}
        aria-label="选择要导入的文件"
        onChange={(e) => {
          addFiles(Array.from(e.target.files ?? []));
          e.target.value = '';
        }}
      />

      {finished && (
        <Alert
          data-testid="import-summary"
          style={{ marginTop: 16 }}
          type={refused.length === 0 ? 'success' : storedCount === 0 ? 'error' : 'warning'}
          showIcon
          message={`导入完成:已导入 ${storedCount} 篇${refused.length > 0 ? `,未导入 ${refused.length} 个文件` : ''}`}
          description={
            refused.length > 0 && (
              <ul className="import-refusals">
                {refused.map((it) => (
                  <li key={it.key}>
                    {it.file.name}:{it.reason}
                  </li>
                ))}
              </ul>
            )
          }
        />
      )}
      {!finished && blocked.length > 0 && (
        <Alert style={{ marginTop: 16 }} type="warning" showIcon message="有文件的名称已被使用,请修改名称、改用建议的名称或移除该文件" />
      )}

      <div className="import-list">
        {items.map((it) => (
          <ImportRow
            key={it.key}
            item={it}
            locked={storing}
            onName={(name) => {
              patch(it.key, { name, nameError: '', suggestion: '' });
              window.setTimeout(() => {
                const cur = itemsRef.current.find((x) => x.key === it.key);
                if (cur && cur.name === name) checkName(it.key, name).then(() => recheckAfter(it.key));
              }, 400);
            }}
            onDescription={(description) => patch(it.key, { description })}
            onSuggestion={() => {
              patch(it.key, { name: it.suggestion, nameError: '', suggestion: '' });
              checkName(it.key, it.suggestion).then(() => recheckAfter(it.key));
            }}
            onRemove={() => {
              setItems((list) => list.filter((x) => x.key !== it.key));
              // It is gone from the list, so every file left is rechecked.
              recheckAfter(it.key);
            }}
          />
        ))}
      </div>
    </Drawer>
  );
}

interface RowProps {
  item: Item;
  locked: boolean;
  onName: (v: string) => void;
  onDescription: (v: string) => void;
  onSuggestion: () => void;
  onRemove: () => void;
}

function ImportRow({ item: it, locked, onName, onDescription, onSuggestion, onRemove }: RowProps) {
  const phase = PHASE[it.phase];
  const editable = it.phase === 'ready' && !locked;
  const hasText = it.phase === 'ready' || it.phase === 'storing' || it.phase === 'stored';
  let progress: JSX.Element | null = null;
  if (it.phase === 'extracting' && it.total > 0) {
    progress = (
      <>
        <Typography.Text type="secondary">
          已读 {thousands(it.done)} / {thousands(it.total)} 页
        </Typography.Text>
        <Progress percent={Math.floor((it.done / it.total) * 100)} status="active" size="small" />
      </>
    );
  } else if (it.phase === 'storing') {
    progress = (
      <>
        <Typography.Text type="secondary">
          {it.total > 0 ? `正在切分并向量化:${thousands(it.done)} / ${thousands(it.total)} 段` : '正在保存…'}
        </Typography.Text>
        <Progress percent={it.total > 0 ? Math.floor((it.done / it.total) * 100) : 0} status="active" size="small" />
      </>
    );
  }
  return (
    <div className="import-item" data-testid="import-item" data-file={it.file.name} data-phase={it.phase}>
      <div className="import-item-head">
        <FileTextOutlined />
        <Typography.Text strong ellipsis style={{ maxWidth: 420 }}>
          {it.file.name}
        </Typography.Text>
        <Typography.Text type="secondary">{byteSize(it.file.size)}</Typography.Text>
        <Tag color={phase.color}>{phase.label}</Tag>
        <span className="grow" />
        {(it.phase === 'ready' || it.phase === 'refused') && !locked && (
          <Button type="text" size="small" icon={<CloseOutlined />} onClick={onRemove} aria-label={`移除 ${it.file.name}`} />
        )}
      </div>
      {progress}
      {it.phase === 'refused' && <Alert type="error" showIcon message={it.reason} className="import-reason" />}
      {hasText && (
        <>
          <div className="import-fields">
            <label>
              <span>名称</span>
              <Input
                value={it.name}
                disabled={!editable}
                status={it.nameError ? 'error' : undefined}
                maxLength={100}
                onChange={(e) => onName(e.target.value)}
                aria-label={`${it.file.name} 的名称`}
              />
            </label>
            {it.nameError && (
              <div className="import-name-error">
                <Typography.Text type="danger">{it.nameError}</Typography.Text>
                {it.suggestion && editable && (
                  <Button size="small" type="link" onClick={onSuggestion}>
                    改用「{it.suggestion}」
                  </Button>
                )}
              </div>
            )}
            <label>
              <span>说明</span>
              <Input
                value={it.description}
                disabled={!editable}
                maxLength={MAX_DESCRIPTION_CHARS}
                placeholder="一句话说明文档的内容(可选)"
                onChange={(e) => onDescription(e.target.value)}
                aria-label={`${it.file.name} 的说明`}
              />
            </label>
          </div>
          <pre className="doc-text import-preview">{it.stats.preview.join('\n')}</pre>
          <Typography.Text type="secondary">
            共 {thousands(it.stats.chars)} 字 · {byteSize(it.stats.bytes)}
          </Typography.Text>
        </>
      )}
    </div>
  );
}
