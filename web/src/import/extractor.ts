// The page's side of the import worker: one worker, started on the first file and ended by
// dispose(); each extract() call gets its own answer. A worker that fails (a chunk that cannot
// load, a crash) refuses the files in flight and is started afresh for the next one.
import type { ExtractReply, ExtractRequest, Extraction } from './import.worker';

interface Pending {
  resolve: (o: Extraction) => void;
  onProgress?: (done: number, total: number) => void;
}

export class Extractor {
  private worker: Worker | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();

  private start(): Worker {
    if (this.worker) return this.worker;
    const w = new Worker(new URL('./import.worker.ts', import.meta.url), { type: 'module' });
    w.onmessage = (e: MessageEvent<ExtractReply>) => {
      const p = this.pending.get(e.data.id);
      if (!p) return;
      if ('progress' in e.data) p.onProgress?.(e.data.progress.done, e.data.progress.total);
      else {
        this.pending.delete(e.data.id);
        p.resolve(e.data.outcome);
      }
    };
    w.onerror = (e) => {
      e.preventDefault();
      this.fail('读取文件的后台任务出错,请刷新页面后重试');
    };
    this.worker = w;
    return w;
  }

  private fail(reason: string) {
    this.worker?.terminate();
    this.worker = null;
    for (const p of this.pending.values()) p.resolve({ ok: false, reason });
    this.pending.clear();
  }

  // Hands `bytes` over to the worker (the buffer is moved, not copied).
  extract(name: string, bytes: ArrayBuffer, onProgress?: (done: number, total: number) => void): Promise<Extraction> {
    const id = this.nextId++;
    return new Promise<Extraction>((resolve) => {
      this.pending.set(id, { resolve, onProgress });
      const msg: ExtractRequest = { id, name, bytes };
      this.start().postMessage(msg, [bytes]);
    });
  }

  dispose() {
    this.fail('已取消');
  }
}
