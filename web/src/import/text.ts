// Shared text helpers of the file import: what counts as Chinese for joining, and the final
// clean-up every format's text goes through.

// Han ideographs, CJK punctuation and full-width forms: text in these scripts has no spaces
// between words, so a line break inside it joins without one.
const CJK = /[\u2e80-\u2fdf\u3000-\u303f\u3040-\u30ff\u3100-\u312f\u3190-\u31ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef]/u;

export function isCjk(ch: string | undefined): boolean {
  return !!ch && CJK.test(ch);
}

// Joins two pieces of one paragraph that a line break separated: no space between Chinese
// characters, a word broken by a hyphen ("docu-" + "ment") made whole, one space otherwise.
export function joinBroken(a: string, b: string): string {
  if (!a) return b;
  if (!b) return a;
  const last = a[a.length - 1];
  const first = b[0];
  if (/[A-Za-z]-$/.test(a) && /^[a-z]/.test(b)) return a.slice(0, -1) + b;
  if (isCjk(last) || isCjk(first) || /\s/.test(last) || /\s/.test(first)) return a + b;
  return a + ' ' + b;
}

// Collapses runs of white space to one space, as a browser shows them; a run with a line break
// between two Chinese characters disappears (a source line break inside Chinese prose).
export function collapseSpace(s: string): string {
  return s
    .replace(/(\S)[^\S\r\n]*[\r\n]\s*(?=(\S))/gu, (m, a: string, b: string) => (isCjk(a) && isCjk(b) ? a : m))
    .replace(/[\s\u00a0]+/g, ' ')
    .trim();
}

// The stored text: one block per line, Unix line ends, no control characters, no trailing
// spaces, at most one empty line in a row, nothing blank at either end.
export function tidyLines(lines: string[]): string {
  const out: string[] = [];
  for (const raw of lines) {
    // eslint-disable-next-line no-control-regex
    const line = raw.replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f\ufeff]/g, '').replace(/[ \t\u00a0\u3000]+$/u, '');
    if (line.trim() === '' && (out.length === 0 || out[out.length - 1] === '')) continue;
    out.push(line.trim() === '' ? '' : line);
  }
  while (out.length > 0 && out[out.length - 1] === '') out.pop();
  return out.join('\n');
}

export function splitLines(s: string): string[] {
  return s.split(/\r\n|\r|\n/);
}
