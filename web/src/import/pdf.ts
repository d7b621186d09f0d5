// .pdf to lines through pdfjs-dist, loaded on first use (its own chunk; the page and other
// formats never carry it). The text of each page is taken in the order the page draws it; pieces
// on one baseline form a line, and lines continue a paragraph while they are spaced like the
// page's body text and reach its right margin (or end in a hyphenated word). Chinese lines join
// without a space, a word hyphenated at a line end is made whole. A password-protected file, a
// damaged one and one without a text layer (a scan) are refused. A page number printed as the
// first or last line of a page is left out.
//
// Fonts that are not embedded but named with one of the standard Chinese encodings (STSong-Light
// with UniGB-UCS2-H, as many report and office tools write them) need the standard CMaps to map
// their codes to text; the caller says where to load them from (`loadCMap`).
import { CHINESE_CMAPS } from './cmaps';
import { joinBroken } from './text';
import { refuse } from './refusal';

export interface PdfText {
  lines: string[];
  description: string;
  pages: number;
}

interface Piece {
  str: string;
  x: number;
  y: number;
  w: number;
  h: number;
  eol: boolean;
}

interface Line {
  text: string;
  x: number;
  right: number;
  y: number;
  h: number;
}

type PdfJs = typeof import('pdfjs-dist/legacy/build/pdf.mjs');
let loading: Promise<PdfJs> | null = null;

// pdfjs runs its parser in the current thread (the import worker already is one) through the
// "fake worker" it finds on globalThis; no second worker, no eval.
function loadPdfJs(): Promise<PdfJs> {
  loading ??= (async () => {
    const [lib, worker] = await Promise.all([
      import('pdfjs-dist/legacy/build/pdf.mjs'),
      import('pdfjs-dist/legacy/build/pdf.worker.mjs'),
    ]);
    (globalThis as { pdfjsWorker?: unknown }).pdfjsWorker = worker;
    return lib;
  })();
  return loading;
}

function piecesToLines(pieces: Piece[]): Line[] {
  const lines: Line[] = [];
  let cur: Line | null = null;
  let lastEnd = 0;
  let breakNext = false;
  for (const p of pieces) {
    const sameLine = cur && !breakNext && Math.abs(p.y - cur.y) <= Math.max(1, 0.5 * Math.min(p.h || cur.h, cur.h || p.h)) && p.x >= lastEnd - Math.max(p.h, 1) * 2;
    if (!cur || !sameLine) {
      if (cur && cur.text.trim()) lines.push(cur);
      cur = { text: p.str, x: p.x, right: p.x + p.w, y: p.y, h: p.h };
    } else {
      // A gap wider than a fraction of the font size is a space the file did not write.
      const gap = p.x - lastEnd;
      const needSpace = gap > 0.2 * p.h && !/\s$/.test(cur.text) && !/^\s/.test(p.str);
      cur.text = needSpace ? joinBroken(cur.text, p.str) : cur.text + p.str;
      cur.right = Math.max(cur.right, p.x + p.w);
      cur.h = Math.max(cur.h, p.h);
    }
    lastEnd = p.x + p.w;
    breakNext = p.eol;
  }
  if (cur && cur.text.trim()) lines.push(cur);
  for (const l of lines) l.text = l.text.replace(/\s+/g, ' ').trim();
  return lines;
}

// A page number as headers and footers print it: "3", "- 3 -", "第 3 页", "第 3 页 共 10 页", "3 / 10", "Page 3 of 10".
const PAGE_NUMBER = /^(?:[-–—·\s]*\d+[-–—·\s]*|第\s*\d+\s*页(?:\s*[,,/]?\s*共\s*\d+\s*页)?|\d+\s*\/\s*\d+|page\s+\d+(?:\s+of\s+\d+)?)$/i;

// The lines of a page without a page number as its first or last line (a header or footer;
// the same figure inside the text, a table cell say, stays).
export function withoutPageNumbers(lines: Line[]): Line[] {
  let from = 0;
  let to = lines.length;
  if (to > from && PAGE_NUMBER.test(lines[to - 1].text)) to--;
  if (to > from && PAGE_NUMBER.test(lines[from].text)) from++;
  return lines.slice(from, to);
}

function median(v: number[]): number {
  if (v.length === 0) return 0;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// Lines of one page joined into paragraphs.
export function linesToParagraphs(lines: Line[]): string[] {
  if (lines.length === 0) return [];
  const gaps: number[] = [];
  for (let i = 1; i < lines.length; i++) {
    const g = lines[i - 1].y - lines[i].y;
    if (g > 0) gaps.push(g);
  }
  const step = median(gaps);
  const right = Math.max(...lines.map((l) => l.right));
  const left = Math.min(...lines.map((l) => l.x));
  const width = right - left;
  const out: string[] = [];
  let para = lines[0].text;
  for (let i = 1; i < lines.length; i++) {
    const prev = lines[i - 1];
    const l = lines[i];
    const gap = prev.y - l.y;
    const spacedLikeBody = step > 0 && gap > 0 && gap <= step * 1.3 && Math.abs(l.h - prev.h) <= 0.2 * Math.max(l.h, prev.h);
    const prevFull = width > 0 && prev.right >= right - Math.max(0.1 * width, 2 * prev.h);
    if (spacedLikeBody && (prevFull || /[A-Za-z]-$/.test(prev.text))) para = joinBroken(para, l.text);
    else {
      out.push(para);
      para = l.text;
    }
  }
  out.push(para);
  return out;
}

// The bytes of a standard binary CMap by name ("UniGB-UCS2-H"); rejects for a name it lacks.
export type CMapLoader = (name: string) => Promise<Uint8Array>;

// pdfjs asks a factory object for CMaps; this one hands the request to the loader.
function cMapFactory(load: CMapLoader | undefined) {
  return class {
    async fetch({ name }: { name: string }) {
      if (!load || !CHINESE_CMAPS.test(name)) throw new Error(`CMap ${name} is not available`);
      return { cMapData: await load(name), isCompressed: true };
    }
  };
}

export async function pdfToLines(
  bytes: Uint8Array,
  onPage?: (done: number, total: number) => void,
  loadCMap?: CMapLoader,
): Promise<PdfText> {
  const pdfjs = await loadPdfJs();
  const task = pdfjs.getDocument({
    data: bytes,
    // The factory below loads the CMaps; pdfjs only checks that a location is set.
    cMapUrl: 'cmaps/',
    cMapPacked: true,
    CMapReaderFactory: cMapFactory(loadCMap) as never,
    useWorkerFetch: false,
    isEvalSupported: false,
    disableFontFace: true,
    useSystemFonts: false,
    stopAtErrors: false,
    verbosity: 0,
  });
  let doc: Awaited<typeof task.promise>;
  try {
    doc = await task.promise;
  } catch (e) {
    const name = (e as { name?: string })?.name;
    if (name === 'PasswordException') return refuse('PDF 已加密(需要密码才能打开),请去掉密码后再导入');
    return refuse('PDF 文件已损坏或格式无法识别,无法读取');
  }
  try {
    const lines: string[] = [];
    let chars = 0;
    for (let n = 1; n <= doc.numPages; n++) {
      const page = await doc.getPage(n);
      const content = await page.getTextContent();
      const pieces: Piece[] = [];
      for (const it of content.items) {
        if (!('str' in it)) continue;
        const [a, b, , , e, f] = it.transform as number[];
        pieces.push({ str: it.str, x: e, y: f, w: it.width, h: it.height || Math.hypot(a, b), eol: it.hasEOL });
        chars += it.str.replace(/\s/g, '').length;
      }
      lines.push(...linesToParagraphs(withoutPageNumbers(piecesToLines(pieces))));
      page.cleanup();
      onPage?.(n, doc.numPages);
    }
    let description = '';
    try {
      const meta = await doc.getMetadata();
      const title = (meta.info as { Title?: unknown })?.Title;
      if (typeof title === 'string') description = title.replace(/^Microsoft Word - /, '').trim();
    } catch {
      /* no metadata: no description */
    }
    // Page numbers alone are no text layer.
    if (chars < 3 * doc.numPages) refuse('PDF 中没有文字层(可能是扫描件或图片),请先做文字识别(OCR)后再导入');
    return { lines, description, pages: doc.numPages };
  } finally {
    await doc.destroy();
  }
}
