// Display helpers.

// The database writes UTC timestamps as "YYYY-MM-DD HH:MM:SS"; shown in the browser's time zone.
export function localTime(ts?: string | null): string {
  if (!ts) return '';
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})/.exec(ts);
  if (!m) return ts;
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function byteSize(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '-';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(2)} MB`;
}

export function utf8Bytes(s: string): number {
  return new TextEncoder().encode(s).length;
}

// Characters as the server counts them (code points, so a Chinese character counts 1).
export function charCount(s: string): number {
  let n = 0;
  for (const _ of s) n++;
  return n;
}

export function thousands(n: number): string {
  return n.toLocaleString('zh-CN');
}

export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    /* fall through to the old way */
  }
  // Pages served over plain HTTP on the local network have no clipboard API.
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  document.body.removeChild(area);
  return ok;
}

// A retrieval score with at most four decimals ("0.8123", "12.5", "0"); "-" for a missing one.
export function scoreText(n: number): string {
  if (!Number.isFinite(n)) return '-';
  const s = n.toFixed(4).replace(/\.?0+$/, '');
  return s === '-0' ? '0' : s;
}
