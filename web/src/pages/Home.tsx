// The public start page: the landing texts and the question box. Answers stream in piece by piece
// and are rendered as markdown; the conversation stays in the page (and in this tab's session
// storage) and goes with each question as its history. The sections an answer drew on are listed
// under it when the server names them; a click shows the section in its place in the document.
import {
  ClearOutlined,
  CopyOutlined,
  LoginOutlined,
  DashboardOutlined,
  SendOutlined,
  StopOutlined,
  UserOutlined,
  RobotOutlined,
} from '@ant-design/icons';
import { Alert, App, Button, Input, Space, Tooltip, Typography } from 'antd';
import { Suspense, lazy, useCallback, useEffect, useRef, useState } from 'react';
import { Link } from 'react-router-dom';
import { ask } from '../api/chat';
import { errorText } from '../api/client';
import { StatusKNEmpty, providerHint } from '../api/codes';
import { DEFAULT_NAME, introOf, useLanding } from '../api/landing';
import { parseSources } from '../api/retrieval';
import { getToken } from '../api/session';
import type { ChatMessage, Source, StreamEvent } from '../api/types';
import Markdown from '../components/Markdown';
import SourceList from '../components/SourceList';
import { copyText } from '../utils/format';

// The section drawer (and the parts of the component library only it uses) loads at the first
// click on a source, so the start page stays small.
const SectionDrawer = lazy(() => import('../components/SectionDrawer'));

interface Notice {
  status: number;
  text: string;
  hint?: string;
  level: 'warning' | 'error';
}

interface Turn {
  id: number;
  question: string;
  answer: string;
  // The sections the answer drew on, best first; absent when the server named none.
  sources?: Source[];
  notices: Notice[];
  state: 'streaming' | 'done' | 'stopped' | 'failed';
}

const STORE_KEY = 'tidewell.chat';
const HISTORY_TURNS = 10;
const EXAMPLES = ['员工请假需要走什么流程?', '报销需要准备哪些材料?', '新员工入职第一周要做什么?'];

function loadTurns(): Turn[] {
  try {
    const raw = sessionStorage.getItem(STORE_KEY);
    const turns = raw ? (JSON.parse(raw) as Turn[]) : [];
    // Sources are checked again: the tab may have stored them with an older version of the page.
    return turns.map((t) => ({ ...t, sources: parseSources(t.sources), state: t.state === 'streaming' ? 'stopped' : t.state }));
  } catch {
    return [];
  }
}

export function historyOf(turns: Turn[]): ChatMessage[] {
  const out: ChatMessage[] = [];
  for (const t of turns.slice(-HISTORY_TURNS)) {
    if (t.state === 'failed' || t.answer.trim() === '') continue;
    out.push({ role: 'user', content: t.question });
    out.push({ role: 'assistant', content: t.answer });
  }
  return out;
}

function noticeOf(ev: StreamEvent): Notice {
  return {
    status: ev.resStatus,
    text: ev.content || '不明原因错误',
    hint: providerHint(ev.resStatus),
    level: ev.resStatus === StatusKNEmpty ? 'warning' : 'error',
  };
}

export default function Home() {
  const { message } = App.useApp();
  const { info } = useLanding();
  const [turns, setTurns] = useState<Turn[]>(loadTurns);
  const [question, setQuestion] = useState('');
  const [busy, setBusy] = useState(false);
  const [opened, setOpened] = useState<Source | null>(null);
  // Once loaded, the drawer stays in the page so that it can animate closed.
  const [drawerUsed, setDrawerUsed] = useState(false);
  const abortRef = useRef<AbortController | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const stickRef = useRef(true);
  const loggedIn = !!getToken();

  useEffect(() => {
    if (turns.every((t) => t.state !== 'streaming')) {
      try {
        sessionStorage.setItem(STORE_KEY, JSON.stringify(turns));
      } catch {
        /* storage full or disabled: the conversation still lives in the page */
      }
    }
    const el = listRef.current;
    if (el && stickRef.current) el.scrollTop = el.scrollHeight;
  }, [turns]);

  useEffect(() => () => abortRef.current?.abort(), []);

  const onScroll = () => {
    const el = listRef.current;
    if (el) stickRef.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
  };

  const update = (id: number, fn: (t: Turn) => Turn) => setTurns((all) => all.map((t) => (t.id === id ? fn(t) : t)));

  const send = useCallback(
    async (text: string) => {
      const q = text.trim();
      if (!q || busy) return;
      const id = Date.now();
      const history = historyOf(turns);
      setTurns((all) => [...all, { id, question: q, answer: '', notices: [], state: 'streaming' }]);
      setQuestion('');
      setBusy(true);
      stickRef.current = true;
      const ctrl = new AbortController();
      abortRef.current = ctrl;
      try {
        let spoken = 0; // events other than the sources
        await ask(
          q,
          history,
          (ev) => {
            const sources = ev.sources;
            if (sources) {
              update(id, (t) => ({ ...t, sources }));
              return;
            }
            spoken++;
            if (ev.ok) update(id, (t) => ({ ...t, answer: t.answer + ev.content }));
            else update(id, (t) => ({ ...t, notices: [...t.notices, noticeOf(ev)] }));
          },
          ctrl.signal,
        );
        update(id, (t) => {
          if (spoken === 0)
            return {
              ...t,
              state: 'failed',
              notices: [{ status: 0, level: 'error', text: '服务器没有返回回答', hint: '可能无法连接大模型服务,请稍后再试或联系管理员。' }],
            };
          const failed = t.answer === '' && t.notices.some((n) => n.level === 'error');
          return { ...t, state: failed ? 'failed' : 'done' };
        });
      } catch (e) {
        if ((e as Error)?.name === 'AbortError') update(id, (t) => ({ ...t, state: 'stopped' }));
        else update(id, (t) => ({ ...t, state: 'failed', notices: [...t.notices, { status: 0, level: 'error', text: errorText(e) }] }));
      } finally {
        setBusy(false);
        abortRef.current = null;
      }
    },
    [busy, turns],
  );

  const stop = () => abortRef.current?.abort();

  const openSource = (s: Source) => {
    setDrawerUsed(true);
    setOpened(s);
  };

  const clear = () => {
    stop();
    setTurns([]);
    sessionStorage.removeItem(STORE_KEY);
  };

  const copy = async (t: Turn) => {
    if (await copyText(t.answer)) message.success('已复制回答');
    else message.error('复制失败,请手动选择文字复制');
  };

  const name = info?.sysnamedisp || DEFAULT_NAME;
  const intro = introOf(info);

  return (
    <div className="home">
      <header className="home-header">
        <Link to="/" className="brand" aria-label={name}>
          <img src="/favicon.svg" alt="" width={32} height={32} />
          <span>{name}</span>
        </Link>
        {loggedIn ? (
          <Link to="/private/dashboard">
            <Button icon={<DashboardOutlined />}>管理后台</Button>
          </Link>
        ) : (
          <Link to="/login?redirect=%2Fprivate%2Fdashboard">
            <Button icon={<LoginOutlined />}>登录</Button>
          </Link>
        )}
      </header>

      <main className="home-main">
        {turns.length === 0 && (
          <section className="hero">
            <h1>{name}</h1>
            <p className="intro">{intro || ' '}</p>
            <div className="examples">
              {EXAMPLES.map((ex) => (
                <button key={ex} type="button" className="example" onClick={() => send(ex)}>
                  {ex}
                </button>
              ))}
            </div>
          </section>
        )}

        {turns.length > 0 && (
          <div className="chat-list" ref={listRef} onScroll={onScroll} aria-live="polite">
            {turns.map((t) => (
              <div key={t.id} className="turn">
                <div className="bubble-row user">
                  <div className="bubble user-bubble">{t.question}</div>
                  <span className="avatar user-avatar" aria-hidden>
                    <UserOutlined />
                  </span>
                </div>
                <div className="bubble-row bot">
                  <span className="avatar bot-avatar" aria-hidden>
                    <RobotOutlined />
                  </span>
                  <div className="bubble bot-bubble" data-state={t.state}>
                    {t.notices.map((n, i) => (
                      <Alert
                        key={i}
                        className="notice"
                        type={n.level}
                        showIcon
                        message={n.text}
                        description={n.hint}
                      />
                    ))}
                    {t.answer !== '' && <Markdown text={t.answer} className="answer" />}
                    {t.state === 'streaming' && t.answer === '' && t.notices.length === 0 && (
                      <div className="thinking">
                        <span />
                        <span />
                        <span />
                        <em>正在检索知识并生成回答…</em>
                      </div>
                    )}
                    {t.state === 'streaming' && t.answer !== '' && <span className="cursor" aria-hidden />}
                    {t.sources && t.answer !== '' && <SourceList sources={t.sources} onOpen={openSource} />}
                    {t.state === 'stopped' && <Typography.Text type="secondary" className="stopped">已停止生成</Typography.Text>}
                    {t.state !== 'streaming' && t.answer !== '' && (
                      <div className="bubble-tools">
                        <Tooltip title="复制回答">
                          <Button size="small" type="text" icon={<CopyOutlined />} onClick={() => copy(t)} aria-label="复制回答" />
                        </Tooltip>
                      </div>
                    )}
                  </div>
                </div>
              </div>
            ))}
          </div>
        )}

        <div className="ask-box">
          <Input.TextArea
            value={question}
            onChange={(e) => setQuestion(e.target.value)}
            onPressEnter={(e) => {
              if (!e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                send(question);
              }
            }}
            placeholder="请输入您的问题,按 Enter 发送,Shift + Enter 换行"
            autoSize={{ minRows: 1, maxRows: 6 }}
            maxLength={4000}
            aria-label="问题"
          />
          <Space className="ask-actions">
            {turns.length > 0 && (
              <Tooltip title="清空对话">
                <Button icon={<ClearOutlined />} onClick={clear} aria-label="清空对话" />
              </Tooltip>
            )}
            {busy ? (
              <Button key="stop" danger icon={<StopOutlined />} onClick={stop}>
                停止
              </Button>
            ) : (
              <Button key="send" type="primary" icon={<SendOutlined />} onClick={() => send(question)} disabled={!question.trim()}>
                发送
              </Button>
            )}
          </Space>
        </div>
        <p className="home-foot">回答由大模型依据本地知识库生成,仅供参考。</p>
      </main>
      {drawerUsed && (
        <Suspense fallback={null}>
          <SectionDrawer source={opened} onClose={() => setOpened(null)} />
        </Suspense>
      )}
    </div>
  );
}
