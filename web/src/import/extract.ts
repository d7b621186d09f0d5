// One file's bytes to the text of one document: the format comes from the file name's
// extension, the text is one block (paragraph, heading, list item, table cell, row) per line.
// Runs in the import worker; also callable directly (tests, benchmarks).
import { csvToLines } from './csv';
import { decodeText } from './decode';
import { docxToLines } from './docx';
import { htmlToLines } from './html';
import type { CMapLoader } from './pdf';
import { ImportRefusal, refuse } from './refusal';
import { splitLines, tidyLines } from './text';

export interface Extracted {
  text: string;
  // From the file's title or first heading; '' when it has neither.
  description: string;
  // The text encoding found (text formats only).
  encoding?: string;
  // The page count (PDF only).
  pages?: number;
}

export interface ExtractOptions {
  // Pages read so far (PDF only).
  onPage?: (done: number, total: number) => void;
  // Where a PDF's standard Chinese CMaps come from (without it such text is lost).
  loadCMap?: CMapLoader;
}

export type Outcome = ({ ok: true } & Extracted) | { ok: false; reason: string };

export const IMPORT_EXTENSIONS = ['.txt', '.md', '.markdown', '.html', '.htm', '.docx', '.pdf', '.csv'];

export function extensionOf(name: string): string {
  const m = /\.[^./\\]+$/.exec(name);
  return m ? m[0].toLowerCase() : '';
}

// The document name a file gets: its name without the extension.
export function baseName(name: string): string {
  const base = name.replace(/^.*[\\/]/, '');
  const ext = extensionOf(base);
  return (ext ? base.slice(0, -ext.length) : base).trim();
}

// The first heading of Markdown text ("# Title" or a line underlined with "===" / "---").
function markdownHeading(lines: string[]): string {
  for (let i = 0; i < lines.length; i++) {
    const atx = /^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$/.exec(lines[i]);
    if (atx && atx[1]) return atx[1];
    if (lines[i].trim() && /^ {0,3}(=+|-+)\s*$/.test(lines[i + 1] ?? '') && !/^\s*[-=]+\s*$/.test(lines[i])) return lines[i].trim();
  }
  return '';
}

// Drops a leading YAML front matter block, taking its title.
function frontMatter(lines: string[]): { body: string[]; title: string } {
  if (lines[0]?.trim() !== '---') return { body: lines, title: '' };
  const end = lines.indexOf('---', 1);
  if (end < 0) return { body: lines, title: '' };
  const t = lines.slice(1, end).map((l) => /^title:\s*["']?(.*?)["']?\s*$/.exec(l)).find(Boolean);
  return { body: lines.slice(end + 1), title: t ? t[1] : '' };
}

// The charset an HTML file declares in its first bytes, if any.
function declaredCharset(bytes: Uint8Array): string {
  const head = new TextDecoder('latin1').decode(bytes.subarray(0, 2048));
  const m = /<meta[^>]+charset\s*=\s*["']?\s*([a-zA-Z0-9_-]+)/i.exec(head);
  return m ? m[1].toLowerCase() : '';
}

function decodeHtml(bytes: Uint8Array): string {
  const cs = declaredCharset(bytes);
  if (/^(gb2312|gbk|gb18030|x-gbk)$/.test(cs) && !(bytes[0] === 0xef || bytes[0] === 0xff || bytes[0] === 0xfe)) {
    try {
      return new TextDecoder('gb18030', { fatal: true }).decode(bytes);
    } catch {
      /* the declaration lies: detect as for text */
    }
  }
  return decodeText(bytes).text;
}

async function extractBy(ext: string, bytes: Uint8Array, opts: ExtractOptions): Promise<Extracted> {
  switch (ext) {
    case '.txt': {
      const d = decodeText(bytes);
      return { text: tidyLines(splitLines(d.text)), description: '', encoding: d.encoding };
    }
    case '.md':
    case '.markdown': {
      const d = decodeText(bytes);
      const { body, title } = frontMatter(splitLines(d.text));
      return { text: tidyLines(body), description: title || markdownHeading(body), encoding: d.encoding };
    }
    case '.csv': {
      const d = decodeText(bytes);
      return { text: tidyLines(csvToLines(d.text)), description: '', encoding: d.encoding };
    }
    case '.html':
    case '.htm': {
      const h = htmlToLines(decodeHtml(bytes));
      return { text: tidyLines(h.lines), description: h.title || h.heading };
    }
    case '.docx': {
      const d = await docxToLines(bytes);
      return { text: tidyLines(d.lines), description: d.description };
    }
    case '.pdf': {
      const { pdfToLines } = await import('./pdf');
      const p = await pdfToLines(bytes, opts.onPage, opts.loadCMap);
      return { text: tidyLines(p.lines), description: p.description, pages: p.pages };
    }
    case '.doc':
      return refuse('不支持旧版 Word 文档(.doc),请在 Word 中另存为 .docx 后再导入');
    case '':
      return refuse('文件没有扩展名,无法判断格式;可导入 ' + IMPORT_EXTENSIONS.join('、'));
    default:
      return refuse(`不支持的文件类型(${ext});可导入 ` + IMPORT_EXTENSIONS.join('、'));
  }
}

export async function extractFile(name: string, bytes: Uint8Array, opts: ExtractOptions = {}): Promise<Outcome> {
  const ext = extensionOf(name);
  try {
    if (bytes.length === 0 && IMPORT_EXTENSIONS.includes(ext)) refuse('文件是空的');
    const got = await extractBy(ext, bytes, opts);
    if (!got.text.trim()) refuse('文件中没有可导入的文字');
    return { ok: true, ...got, description: got.description.slice(0, 200) };
  } catch (e) {
    if (e instanceof ImportRefusal) return { ok: false, reason: e.message };
    return { ok: false, reason: `文件已损坏或格式无法识别,无法读取(${(e as Error)?.message ?? e})` };
  }
}
