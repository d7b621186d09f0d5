import { call, list } from './client';
import type { CutPreview } from './types';

// The two word lists share their endpoints' shape: /udw/* for custom words, /udsw/* for stop words.
export interface DictKind<T> {
  base: '/udw' | '/udsw';
  field: 'word' | 'stopword';
  batchPath: '/deludws' | '/deludsws';
  label: string;
  _row?: T;
}

export function listRows<T>(k: DictKind<T>): Promise<T[]> {
  return list<T>(k.base + '/list');
}

export function addRow<T>(k: DictKind<T>, row: Partial<T>): Promise<T> {
  return call<T>(k.base + '/add', row);
}

export function editRow<T>(k: DictKind<T>, row: Partial<T>): Promise<T> {
  return call<T>(k.base + '/edit', row);
}

export function deleteRow<T>(k: DictKind<T>, row: T): Promise<T> {
  return call<T>(k.base + '/del', row);
}

export function deleteRows<T>(k: DictKind<T>, rows: T[]): Promise<T[]> {
  return call<T[]>(k.base + k.batchPath, rows);
}

// Resolves when no other live row holds the text; rejects with the server's message otherwise.
export async function checkName<T>(k: DictKind<T>, text: string, id: number): Promise<void> {
  await call(k.base + '/check', { id, [k.field]: text });
}

export function cutPreview(text: string): Promise<CutPreview> {
  return call<CutPreview>('/udw/cut', { text });
}

export interface CutPiece {
  text: string;
  stop: boolean;
}

// Marks which words of a cut were dropped as stop words: the kept words appear in `cut`, in order,
// lower-cased and trimmed. Pieces of white space are left out.
export function markStopWords(p: CutPreview): CutPiece[] {
  const kept = p.cut.split(' ').filter((w) => w !== '');
  let j = 0;
  const out: CutPiece[] = [];
  for (const w of p.words ?? []) {
    const norm = w.trim().toLowerCase();
    if (norm === '') continue;
    if (j < kept.length && kept[j] === norm) {
      out.push({ text: w, stop: false });
      j++;
    } else {
      out.push({ text: w, stop: true });
    }
  }
  return out;
}
