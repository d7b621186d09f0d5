// Marks words in a text: the pieces of the text, each flagged whether it is one of the words.
// Matching ignores letter case (the segmenter lowers Latin letters) and prefers the longest word
// at each place, so "年假天数" wins over "年假" when both are given. The pieces are plain text for
// React to render, never HTML.

export interface Piece {
  text: string;
  hit: boolean;
}

// Words longer than this are not searched for (no cut word is this long; it bounds the pattern).
const MAX_WORD = 64;
// At most this many distinct words are marked; a question cut into more is unusual.
const MAX_WORDS = 256;

// The pattern's special characters (with the u flag no other character may be escaped).
const escape = (w: string) => w.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

export function highlightPieces(text: string, words: readonly string[]): Piece[] {
  const list = [...new Set(words.map((w) => w.trim()).filter((w) => w !== '' && [...w].length <= MAX_WORD))]
    .slice(0, MAX_WORDS)
    .sort((a, b) => b.length - a.length);
  if (text === '') return [];
  if (list.length === 0) return [{ text, hit: false }];
  const re = new RegExp(list.map(escape).join('|'), 'giu');
  const out: Piece[] = [];
  let at = 0;
  for (const m of text.matchAll(re)) {
    const i = m.index ?? 0;
    if (i > at) out.push({ text: text.slice(at, i), hit: false });
    out.push({ text: m[0], hit: true });
    at = i + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at), hit: false });
  return out;
}
