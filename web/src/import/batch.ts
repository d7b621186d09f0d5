// The parts of a batch import that are not the screen: the record a file's text is stored as,
// its preview, the size check against the server's limit, and free names for a clash.
import type { Knowledge } from '../api/types';
import { byteSize, charCount, utf8Bytes } from '../utils/format';

// The longest document name the server takes, in characters.
export const MAX_NAME_CHARS = 100;
export const MAX_DESCRIPTION_CHARS = 200;
// The largest file the page reads at all; a bigger one is refused before it is read into memory
// (the text of any file the server could take is far smaller).
export const MAX_FILE_BYTES = 256 * 1024 * 1024;
// Lines and characters per line the preview shows.
export const PREVIEW_LINES = 6;
export const PREVIEW_LINE_CHARS = 160;

export function documentRecord(name: string, description: string, text: string): Partial<Knowledge> {
  return {
    id: 0,
    name: name.trim(),
    description,
    content: { txtcontent: text, txtjsonb: '', datasize: utf8Bytes(text) },
  };
}

// What the page needs to know of an extracted text without touching it again: the worker works
// these out, so a text of many megabytes costs the page's thread nothing but its transfer.
export interface TextStats {
  chars: number;
  // UTF-8 bytes of the text, and of the text as a JSON string (with its quotes and escapes).
  bytes: number;
  jsonBytes: number;
  preview: string[];
}

export function textStats(text: string): TextStats {
  return { chars: charCount(text), bytes: utf8Bytes(text), jsonBytes: utf8Bytes(JSON.stringify(text)), preview: previewLines(text) };
}

// The bytes of the request body that stores `text` (as documentRecord builds it) under the name
// and description, from the text's statistics.
export function recordBytes(name: string, description: string, stats: TextStats): number {
  const empty = documentRecord(name, description, '');
  empty.content = { txtcontent: '', txtjsonb: '', datasize: stats.bytes };
  return utf8Bytes(JSON.stringify(empty)) - 2 + stats.jsonBytes;
}

// The refusal of a request body the server would not take (null: it fits).
export function oversize(bodyBytes: number, maxBody: number | null): string | null {
  if (maxBody === null || bodyBytes <= maxBody) return null;
  return `文档过大(${byteSize(bodyBytes)},服务器最多接受 ${byteSize(maxBody)})`;
}

// Reads only as far as the lines it shows (the text may be megabytes).
export function previewLines(text: string): string[] {
  const out: string[] = [];
  let at = 0;
  while (at <= text.length && out.length < PREVIEW_LINES) {
    const nl = text.indexOf('\n', at);
    const line = text.slice(at, nl < 0 ? text.length : nl);
    if (line.trim()) out.push(line.length > PREVIEW_LINE_CHARS ? line.slice(0, PREVIEW_LINE_CHARS) + '…' : line);
    if (nl < 0) break;
    at = nl + 1;
  }
  return out;
}

// A name cut to the server's length, by characters (never inside a surrogate pair).
export function fitName(name: string, max = MAX_NAME_CHARS): string {
  const chars = [...name.trim()];
  return chars.length <= max ? name.trim() : chars.slice(0, max).join('');
}

// The first of "name(2)", "name(3)", ... that `taken` says is free; null after `tries`.
export async function freeName(name: string, taken: (n: string) => Promise<boolean>, tries = 20): Promise<string | null> {
  for (let i = 2; i < 2 + tries; i++) {
    const suffix = `(${i})`;
    const candidate = fitName(name, MAX_NAME_CHARS - suffix.length) + suffix;
    if (!(await taken(candidate))) return candidate;
  }
  return null;
}
