import { describe, expect, it } from 'vitest';
import { readEventData, readJsonEvents } from './sse';

function streamOf(chunks: (string | Uint8Array)[]): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  return new ReadableStream({
    start(ctrl) {
      for (const c of chunks) ctrl.enqueue(typeof c === 'string' ? enc.encode(c) : c);
      ctrl.close();
    },
  });
}

async function collect(chunks: (string | Uint8Array)[]): Promise<string[]> {
  const out: string[] = [];
  for await (const d of readEventData(streamOf(chunks))) out.push(d);
  return out;
}

// Every way of cutting `bytes` into two chunks, and into one chunk per byte.
function cuts(bytes: Uint8Array): Uint8Array[][] {
  const all: Uint8Array[][] = [[bytes]];
  for (let i = 1; i < bytes.length; i++) all.push([bytes.slice(0, i), bytes.slice(i)]);
  all.push(Array.from(bytes, (b) => Uint8Array.of(b)));
  return all;
}

describe('readEventData', () => {
  const server =
    'data:{"content":"你好","ok":true,"resStatus":0}\n\n' +
    ': keep-alive\n\n' +
    'data:{"content":"\\u003cb\\u003e 世界 😀","ok":true,"resStatus":0}\n\n';
  const expected = [
    '{"content":"你好","ok":true,"resStatus":0}',
    '{"content":"\\u003cb\\u003e 世界 😀","ok":true,"resStatus":0}',
  ];

  it('gives the same events however the bytes are cut into chunks', async () => {
    const bytes = new TextEncoder().encode(server);
    for (const chunks of cuts(bytes)) {
      expect(await collect(chunks)).toEqual(expected);
    }
  });

  it('reads CRLF and CR line ends, also with CR and LF in different chunks', async () => {
    const crlf = server.replace(/\n/g, '\r\n');
    const bytes = new TextEncoder().encode(crlf);
    for (const chunks of cuts(bytes)) expect(await collect(chunks)).toEqual(expected);
    expect(await collect([server.replace(/\n/g, '\r')])).toEqual(expected);
  });

  it.each([
    ['one optional blank after the colon', ['data: a\n\n'], ['a']],
    ['several data lines joined by LF', ['data: a\ndata:b\n\n'], ['a\nb']],
    ['other fields and comments are skipped', ['event: x\nid: 1\n: note\ndata: a\n\n'], ['a']],
    ['blank lines without data make no event', ['\n\n\n', 'data: a\n\n\n\n'], ['a']],
    ['an empty data value is an event', ['data:\n\n'], ['']],
    ['a last event without its blank line is handed out', ['data: a\n\ndata: b'], ['a', 'b']],
    ['an empty stream', [], []],
  ])('%s', async (_name, chunks, want) => {
    expect(await collect(chunks)).toEqual(want);
  });
});

describe('readJsonEvents', () => {
  it('parses objects and skips data that is not a JSON object', async () => {
    const out: unknown[] = [];
    const s = streamOf(['data: {"ok":true,"content":"a","resStatus":0}\n\n', 'data: {bad\n\n', 'data: [1]\n\n', 'data: {"ok":false,"content":"没有设置deepseek API Key","resStatus":12300}\n\n']);
    for await (const ev of readJsonEvents(s)) out.push(ev);
    expect(out).toEqual([
      { ok: true, content: 'a', resStatus: 0 },
      { ok: false, content: '没有设置deepseek API Key', resStatus: 12300 },
    ]);
  });
});
