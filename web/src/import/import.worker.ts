// The import worker: extracts the text of one file per message, so a long PDF or a large Word
// document never holds up the page. In: {id, name, bytes} (bytes transferred). Out: any number of
// {id, progress: {done, total}} (pages read, PDF only), then {id, outcome}.
import { extractFile, type Outcome } from './extract';

export interface ExtractRequest {
  id: number;
  name: string;
  bytes: ArrayBuffer;
}

export type ExtractReply = { id: number; progress: { done: number; total: number } } | { id: number; outcome: Outcome };

const post = (m: ExtractReply) => (self as unknown as { postMessage(m: unknown): void }).postMessage(m);

// One file at a time: a second message waits until the first is done.
let queue: Promise<void> = Promise.resolve();

self.onmessage = (e: MessageEvent<ExtractRequest>) => {
  const { id, name, bytes } = e.data;
  queue = queue.then(async () => {
    const outcome = await extractFile(name, new Uint8Array(bytes), (done, total) => post({ id, progress: { done, total } }));
    post({ id, outcome });
  });
};
