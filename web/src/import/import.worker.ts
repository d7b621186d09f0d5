// The import worker: extracts the text of one file per message, so a long PDF or a large Word
// document never holds up the page. In: {id, name, bytes} (bytes transferred). Out: any number of
// {id, progress: {done, total}} (pages read, PDF only), then {id, outcome} (with the text's statistics).
import { CMAP_PATH } from './cmaps';
import { textStats, type TextStats } from './batch';
import { extractFile, type Extracted } from './extract';

export interface ExtractRequest {
  id: number;
  name: string;
  bytes: ArrayBuffer;
}

// A text's statistics come with it (TextStats), worked out here rather than in the page.
export type Extraction = ({ ok: true; stats: TextStats } & Extracted) | { ok: false; reason: string };

export type ExtractReply = { id: number; progress: { done: number; total: number } } | { id: number; outcome: Extraction };

async function loadCMap(name: string): Promise<Uint8Array> {
  const r = await fetch(import.meta.env.BASE_URL + CMAP_PATH + name + '.bcmap');
  if (!r.ok) throw new Error(`CMap ${name}: HTTP ${r.status}`);
  return new Uint8Array(await r.arrayBuffer());
}

const post = (m: ExtractReply) => (self as unknown as { postMessage(m: unknown): void }).postMessage(m);

// One file at a time: a second message waits until the first is done.
let queue: Promise<void> = Promise.resolve();

self.onmessage = (e: MessageEvent<ExtractRequest>) => {
  const { id, name, bytes } = e.data;
  queue = queue.then(async () => {
    const outcome = await extractFile(name, new Uint8Array(bytes), {
      onPage: (done, total) => post({ id, progress: { done, total } }),
      loadCMap,
    });
    post({ id, outcome: outcome.ok ? { ...outcome, stats: textStats(outcome.text) } : outcome });
  });
};
