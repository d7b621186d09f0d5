import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ask, streamEvent } from './chat';
import { ApiError } from './client';
import { hitTest, parseHitTest, parseSourceSection, parseSources, sourceSection } from './retrieval';
import { setToken } from './session';
import type { StreamEvent } from './types';

class MemoryStorage {
  private m = new Map<string, string>();
  getItem(k: string) {
    return this.m.has(k) ? this.m.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
}

function token(): string {
  const b64 = (o: object) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${b64({ alg: 'HS256' })}.${b64({ userid: 1, exp: Math.floor(Date.now() / 1000) + 3600 })}.sig`;
}

const envelope = (status: number, data: unknown, statusMsg = '') =>
  new Response(JSON.stringify({ code: 1000, status, statusMsg, msg: 'success', data }), {
    headers: { 'Content-Type': 'application/json; charset=utf-8' },
  });

const stream = (events: object[]) =>
  new Response(events.map((e) => `data:${JSON.stringify(e)}\n\n`).join(''), { headers: { 'Content-Type': 'text/event-stream' } });

let fetchMock: ReturnType<typeof vi.fn>;

beforeEach(() => {
  vi.stubGlobal('localStorage', new MemoryStorage());
  fetchMock = vi.fn();
  vi.stubGlobal('fetch', fetchMock);
});

afterEach(() => vi.unstubAllGlobals());

describe('parseSources', () => {
  it('is undefined for an event without sources, so old servers change nothing', () => {
    for (const v of [undefined, null, 'x', { hid: 1 }]) expect(parseSources(v)).toBeUndefined();
    expect(parseSources([])).toEqual([]);
  });

  it('keeps the order and checks every field; entries that cannot be opened are left out', () => {
    const got = parseSources([
      { hid: 2, name: '考勤制度', serialnumber: 3, score: 0.81, words: ['年假', 7, '', '天数'] },
      { hid: 1, name: 42, serialnumber: 0, score: 'high' },
      { hid: '1', serialnumber: 2 }, // no numeric document id
      { hid: 1, serialnumber: 1.5 },
      null,
      ['x'],
    ]);
    expect(got).toEqual([
      { hid: 2, name: '考勤制度', serialnumber: 3, score: 0.81, words: ['年假', '天数'] },
      { hid: 1, name: '', serialnumber: 0, score: 0, words: [] },
    ]);
  });
});

describe('streamEvent', () => {
  it.each([
    ['an answer piece', { content: '你好', ok: true, resStatus: 0 }, { content: '你好', ok: true, resStatus: 0 }],
    ['a status report', { content: '余额不足', ok: false, resStatus: 12402 }, { content: '余额不足', ok: false, resStatus: 12402 }],
    [
      'the sources event',
      { content: '', ok: true, resStatus: 0, sources: [{ hid: 1, name: 'a', serialnumber: 0, score: 1, words: [] }] },
      { content: '', ok: true, resStatus: 0, sources: [{ hid: 1, name: 'a', serialnumber: 0, score: 1, words: [] }] },
    ],
    ['fields of the wrong type', { content: 5, ok: 'true', resStatus: '0', sources: 'x' }, { content: '', ok: false, resStatus: 0 }],
  ])('reads %s', (_n, raw, expected) => {
    expect(streamEvent(raw as Record<string, unknown>)).toEqual(expected);
  });
});

describe('ask', () => {
  it('asks for the sources with the history and hands the sources event over before the answer', async () => {
    fetchMock.mockResolvedValue(
      stream([
        { content: '', ok: true, resStatus: 0, sources: [{ hid: 3, name: '考勤制度', serialnumber: 1, score: 0.5, words: ['病假'] }] },
        { content: '病假需', ok: true, resStatus: 0 },
        { content: '证明。', ok: true, resStatus: 0 },
      ]),
    );
    const history = [
      { role: 'user' as const, content: '年假几天?' },
      { role: 'assistant' as const, content: '五天。' },
    ];
    const seen: StreamEvent[] = [];
    const { events } = await ask('那病假呢?', history, (ev) => seen.push(ev));
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('/api/v1/chat/qa');
    expect(JSON.parse(init.body)).toEqual({ question: '那病假呢?', history, sources: true });
    expect(events).toBe(3);
    expect(seen[0].sources?.[0]).toMatchObject({ hid: 3, serialnumber: 1, words: ['病假'] });
    expect(seen.slice(1).map((e) => [e.content, 'sources' in e])).toEqual([
      ['病假需', false],
      ['证明。', false],
    ]);
  });
});

describe('sourceSection', () => {
  it('sends the token only when signed in, and gives the sections in document order', async () => {
    fetchMock.mockImplementation(async () =>
      envelope(0, {
        hid: 3,
        name: '考勤制度',
        sections: [
          { serialnumber: 2, sectiontxt: '第三段' },
          { serialnumber: 1, sectiontxt: '第二段' },
          { serialnumber: 'x', sectiontxt: '坏的' },
        ],
      }),
    );
    const doc = await sourceSection(3, 1);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('/api/v1/chat/source');
    expect(init.headers.Authorization).toBeUndefined();
    expect(JSON.parse(init.body)).toEqual({ hid: 3, serialnumber: 1 });
    setToken(token());
    await sourceSection(3, 1);
    expect(fetchMock.mock.calls[1][1].headers.Authorization).toMatch(/^Bearer .+\.sig$/);
    expect(doc).toEqual({
      hid: 3,
      name: '考勤制度',
      sections: [
        { serialnumber: 1, sectiontxt: '第二段' },
        { serialnumber: 2, sectiontxt: '第三段' },
      ],
    });
  });

  it('throws the server message of a source it no longer knows', async () => {
    fetchMock.mockResolvedValue(envelope(90904, null, '来源已失效,请重新提问'));
    const err = await sourceSection(3, 9).catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.message).toBe('来源已失效,请重新提问');
    expect(err.status).toBe(90904);
  });
});

describe('hitTest', () => {
  it.each([
    ['the plain request at five hits', 'hybrid', 5, { question: '年假', mode: 'hybrid' }],
    ['the limit when more are asked for', 'keyword', 20, { question: '年假', mode: 'keyword', limit: 20 }],
  ] as const)('sends %s', async (_n, mode, limit, body) => {
    setToken(token());
    fetchMock.mockResolvedValue(envelope(0, { words: ['年假'], hits: [] }));
    expect(await hitTest('年假', mode, limit)).toEqual({ words: ['年假'], hits: [] });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('/api/v1/kn/hittest');
    expect(JSON.parse(init.body)).toEqual(body);
  });
});

describe('parseSourceSection and parseHitTest', () => {
  it('give empty records for missing data', () => {
    expect(parseSourceSection(null)).toEqual({ hid: 0, name: '', sections: [] });
    expect(parseHitTest(null)).toEqual({ words: [], hits: [] });
    expect(parseHitTest({ words: null, hits: null })).toEqual({ words: [], hits: [] });
  });

  it('fills a hit whose scores are missing with zeros', () => {
    const got = parseHitTest({
      words: ['年假', '天数'],
      hits: [{ hid: 1, name: '制度', serialnumber: 4, sectiontxt: '年假五天', score: 0.03, vectorscore: 0.7, words: ['年假'] }, 'x'],
    });
    expect(got).toEqual({
      words: ['年假', '天数'],
      hits: [{ hid: 1, name: '制度', serialnumber: 4, sectiontxt: '年假五天', score: 0.03, vectorscore: 0.7, keywordscore: 0, words: ['年假'] }],
    });
  });
});
