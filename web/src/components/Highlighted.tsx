// A text with some words marked. The text is rendered as text (React escapes it): sections are
// written by anyone who may add documents.
import { useMemo } from 'react';
import { highlightPieces } from '../utils/highlight';

export default function Highlighted({ text, words, className }: { text: string; words: readonly string[]; className?: string }) {
  const pieces = useMemo(() => highlightPieces(text, words), [text, words]);
  return (
    <span className={className}>
      {pieces.map((p, i) =>
        p.hit ? (
          <mark key={i} className="hl">
            {p.text}
          </mark>
        ) : (
          p.text
        ),
      )}
    </span>
  );
}

// Sections are numbered from 0 in the database; people count from 1.
export function sectionLabel(serialnumber: number): string {
  return `第 ${serialnumber + 1} 段`;
}
