// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { byText, click, render, settle, type, waitFor, type Rendered } from '../test-render';
import Home from './Home';

const envelope = (status: number, data: unknown, statusMsg = '') =>
  new Response(JSON.stringify({ code: 1000, status, statusMsg, msg: 'success', data }), {
    headers: { 'Content-Type': 'application/json; charset=utf-8' },
  });
const stream = (events: object[]) =>
  new Response(events.map((e) => `data:${JSON.stringify(e)}\n\n`).join(''), { headers: { 'Content-Type': 'text/event-stream' } });

const SOURCES = {
  content: '',
  ok: true,
  resStatus: 0,
  sources: [
    { hid: 3, name: '考勤管理制度', serialnumber: 1, score: 0.8, words: ['病假'] },
    { hid: 4, name: '薪酬制度', serialnumber: 6, score: 0.5, words: [] },
  ],
};
const piece = (content: string) => ({ content, ok: true, resStatus: 0 });

let view: Rendered | null = null;
let answers: object[][];
const bodies: Record<string, unknown>[] = [];
let fetchMock: ReturnType<typeof vi.fn>;

beforeEach(() => {
  sessionStorage.clear();
  bodies.length = 0;
  answers = [];
  fetchMock = vi.fn(async (url: string, init: RequestInit) => {
    const body = JSON.parse(String(init.body ?? '{}'));
    if (url.endsWith('/land/get')) return envelope(0, { sysnamedisp: '测试知识库', introtext: '', defaultflag: 0, ts: '' });
    if (url.endsWith('/chat/qa')) {
      bodies.push(body);
      return stream(answers.shift() ?? []);
    }
    if (url.endsWith('/chat/source'))
      return envelope(0, { hid: body.hid, name: '考勤管理制度', sections: [{ serialnumber: body.serialnumber, sectiontxt: '病假需提供医院证明。' }] });
    throw new Error('unexpected request ' + url);
  });
  vi.stubGlobal('fetch', fetchMock);
});

afterEach(() => {
  view?.unmount();
  view = null;
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

async function askQuestion(q: string) {
  await type(document.querySelector('textarea[aria-label="问题"]'), q);
  await click(byText(document, 'button', '发送'));
  await settle(5);
}

describe('the start page', () => {
  it('lists the sources under the answer and opens one in the drawer; the next question sends the history', async () => {
    answers = [[SOURCES, piece('病假需'), piece('医院证明。')], [piece('好的。')]];
    view = await render(<Home />);
    await askQuestion('病假要什么材料?');
    expect(bodies[0]).toEqual({ question: '病假要什么材料?', history: [], sources: true });
    const bubble = document.querySelector('.bot-bubble[data-state=done]')!;
    expect(bubble.querySelector('.answer')?.textContent).toContain('病假需医院证明。');
    expect([...bubble.querySelectorAll('.source')].map((s) => s.textContent)).toEqual(['考勤管理制度第 2 段病假', '薪酬制度第 7 段']);

    await click(bubble.querySelector('.source'));
    await waitFor(() => document.querySelector('.section-block.current'), 15000); // the drawer loads on demand
    const [, init] = fetchMock.mock.calls.find(([u]) => String(u).endsWith('/chat/source'))!;
    expect(JSON.parse(String(init.body))).toEqual({ hid: 3, serialnumber: 1 });
    expect([...document.querySelectorAll('.section-block.current mark.hl')].map((m) => m.textContent)).toEqual(['病假']);

    await askQuestion('那事假呢?');
    expect(bodies[1]).toEqual({
      question: '那事假呢?',
      history: [
        { role: 'user', content: '病假要什么材料?' },
        { role: 'assistant', content: '病假需医院证明。' },
      ],
      sources: true,
    });
    // The second answer came without sources: nothing extra under it.
    const second = document.querySelectorAll('.bot-bubble')[1];
    expect(second.getAttribute('data-state')).toBe('done');
    expect(second.querySelector('.sources')).toBeNull();
  });

  it('shows the sources of a conversation kept in the tab, leaving out entries it cannot open', async () => {
    const kept = [
      { id: 1, question: '病假?', answer: '需证明。', state: 'done', notices: [], sources: [{ hid: 3, name: '考勤管理制度', serialnumber: 1, score: 1, words: ['病假'] }, { name: 'x' }] },
      { id: 2, question: '事假?', answer: '不发工资。', state: 'streaming', notices: [], sources: 'broken' },
    ];
    sessionStorage.setItem('tidewell.chat', JSON.stringify(kept));
    view = await render(<Home />);
    await settle();
    const bubbles = document.querySelectorAll('.bot-bubble');
    expect([...bubbles[0].querySelectorAll('.source')].map((s) => s.textContent)).toEqual(['考勤管理制度第 2 段病假']);
    expect(bubbles[1].querySelector('.sources')).toBeNull();
    expect(bubbles[1].getAttribute('data-state')).toBe('stopped');
  });

  it('treats a stream of only sources as no answer', async () => {
    answers = [[SOURCES]];
    view = await render(<Home />);
    await askQuestion('病假?');
    const bubble = document.querySelector('.bot-bubble')!;
    expect(bubble.getAttribute('data-state')).toBe('failed');
    expect(bubble.textContent).toContain('服务器没有返回回答');
    expect(bubble.querySelector('.sources')).toBeNull();
  });
});
