// HTML to lines without a DOM (a worker has none): a small tag-aware scanner. Block elements
// (paragraphs, headings, list items, table cells, line breaks...) end a line; scripts, styles and
// other non-text elements are dropped with their content; character references are decoded;
// white space collapses as a browser shows it, except inside <pre>. The document's <title> and
// its first heading are kept for the description.
import { collapseSpace, splitLines } from './text';

export interface HtmlText {
  lines: string[];
  title: string;
  heading: string;
}

const BLOCK = new Set(
  ('address article aside blockquote body br caption center dd details div dl dt fieldset figcaption figure footer form ' +
    'h1 h2 h3 h4 h5 h6 header hr html legend li main nav ol p pre section summary table tbody td tfoot th thead tr ul')
    .split(' '),
);
// Elements whose content is never page text.
const DROPPED = new Set(['script', 'style', 'noscript', 'template', 'svg', 'math', 'iframe', 'object', 'head', 'select']);
// Elements whose content the scanner must not parse as markup.
const RAW = new Set(['script', 'style', 'textarea', 'title', 'xmp', 'noscript', 'template']);

const NAMED: Record<string, string> = {
  amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0', ensp: '\u2002', emsp: '\u2003', thinsp: '\u2009',
  mdash: '—', ndash: '–', hellip: '…', ldquo: '“', rdquo: '”', lsquo: '‘', rsquo: '’', laquo: '«', raquo: '»',
  middot: '·', bull: '•', copy: '©', reg: '®', trade: '™', times: '×', divide: '÷', deg: '°', plusmn: '±',
  yen: '¥', euro: '€', pound: '£', cent: '¢', sect: '§', para: '¶', shy: '',
};

export function decodeEntities(s: string): string {
  return s.replace(/&(#[xX][0-9a-fA-F]+|#[0-9]+|[a-zA-Z][a-zA-Z0-9]*);?/g, (m, ref: string) => {
    if (ref[0] === '#') {
      const cp = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
      if (!Number.isFinite(cp) || cp <= 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return '\ufffd';
      return String.fromCodePoint(cp);
    }
    const v = NAMED[ref.toLowerCase()];
    return v === undefined ? m : v;
  });
}

// A start or end tag at lastIndex, attributes quoted or not.
const TAG = /<(\/?)([a-zA-Z][a-zA-Z0-9:-]*)((?:[^>"']|"[^"]*"|'[^']*')*)>/y;

export function htmlToLines(html: string): HtmlText {
  const lines: string[] = [];
  let title = '';
  let heading = '';
  let line = '';
  let dropDepth = 0; // inside this many dropped elements
  let preDepth = 0;
  let headingDepth = 0;
  let headingText = '';

  const flush = () => {
    if (preDepth > 0) {
      lines.push(...splitLines(line));
    } else {
      const t = collapseSpace(line);
      if (t) lines.push(t);
    }
    line = '';
  };
  const text = (s: string) => {
    if (dropDepth > 0 || !s) return;
    const t = decodeEntities(s);
    line += t;
    if (headingDepth > 0) headingText += t;
  };

  let i = 0;
  const n = html.length;
  while (i < n) {
    const lt = html.indexOf('<', i);
    if (lt < 0) {
      text(html.slice(i));
      break;
    }
    text(html.slice(i, lt));
    if (html.startsWith('<!--', lt)) {
      const end = html.indexOf('-->', lt + 4);
      i = end < 0 ? n : end + 3;
      continue;
    }
    if (html[lt + 1] === '!' || html[lt + 1] === '?') {
      const end = html.indexOf('>', lt);
      i = end < 0 ? n : end + 1;
      continue;
    }
    TAG.lastIndex = lt;
    const m = TAG.exec(html);
    if (!m) {
      // A lone "<" is text.
      text('<');
      i = lt + 1;
      continue;
    }
    i = lt + m[0].length;
    const closing = m[1] === '/';
    const name = m[2].toLowerCase();
    const selfClosing = m[3].trimEnd().endsWith('/');

    if (!closing && RAW.has(name) && !selfClosing) {
      const closer = new RegExp('</' + name, 'gi');
      closer.lastIndex = i;
      const end = closer.exec(html)?.index ?? -1;
      const inner = html.slice(i, end < 0 ? n : end);
      if (name === 'title') title ||= collapseSpace(decodeEntities(inner));
      else if (name === 'textarea' || name === 'xmp') text(inner);
      const close = end < 0 ? n : html.indexOf('>', end);
      i = close < 0 ? n : close + 1;
      continue;
    }
    if (DROPPED.has(name)) {
      if (selfClosing) continue;
      dropDepth = Math.max(0, dropDepth + (closing ? -1 : 1));
      continue;
    }
    if (/^h[1-6]$/.test(name)) {
      if (closing) {
        headingDepth = Math.max(0, headingDepth - 1);
        if (headingDepth === 0 && !heading) heading = collapseSpace(headingText);
      } else {
        headingDepth++;
        headingText = '';
      }
    }
    if (BLOCK.has(name)) {
      flush();
      if (name === 'pre') preDepth = Math.max(0, preDepth + (closing ? -1 : 1));
    } else if (name === 'td' || name === 'th') {
      flush();
    }
  }
  flush();
  return { lines, title, heading };
}
