// Questions per day, added up by day, week, month or year over a date range. Every period of the
// range appears, those without questions with 0. Weeks start on Monday; the days of a year before
// its first Monday are its week 00 (as the server numbers them).
import type { ChatRecord } from '../api/types';

export type Unit = 'day' | 'week' | 'month' | 'year';

export interface Bucket {
  key: string;
  label: string;
  count: number;
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

export function ymd(d: Date): string {
  return `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}`;
}

export function parseYmd(s: string): Date | null {
  const m = /^(\d{4})(\d{2})(\d{2})$/.exec(s);
  if (!m) return null;
  return new Date(+m[1], +m[2] - 1, +m[3]);
}

export function weekOfYear(d: Date): number {
  const start = new Date(d.getFullYear(), 0, 1);
  const yday = Math.round((d.getTime() - start.getTime()) / 86400000);
  const mondayBased = (d.getDay() + 6) % 7;
  return Math.floor((yday + 7 - mondayBased) / 7);
}

export function keyOf(d: Date, unit: Unit): string {
  switch (unit) {
    case 'day':
      return ymd(d);
    case 'week':
      return `${d.getFullYear()}${pad(weekOfYear(d))}`;
    case 'month':
      return `${d.getFullYear()}${pad(d.getMonth() + 1)}`;
    case 'year':
      return String(d.getFullYear());
  }
}

export function labelOf(key: string, unit: Unit): string {
  switch (unit) {
    case 'day':
      return `${key.slice(0, 4)}-${key.slice(4, 6)}-${key.slice(6, 8)}`;
    case 'week':
      return `${key.slice(0, 4)} 第${key.slice(4)}周`;
    case 'month':
      return `${key.slice(0, 4)}-${key.slice(4, 6)}`;
    case 'year':
      return `${key}年`;
  }
}

function recordKey(r: ChatRecord, unit: Unit): string {
  switch (unit) {
    case 'day':
      return r.occday;
    case 'week':
      return r.occweek;
    case 'month':
      return r.occmonth;
    case 'year':
      return r.occyear;
  }
}

const MAX_DAYS = 366 * 20;

export function buckets(records: ChatRecord[], unit: Unit, start: string, end: string): Bucket[] {
  const counts = new Map<string, number>();
  const from = parseYmd(start);
  const to = parseYmd(end);
  if (from && to && from <= to) {
    const d = new Date(from);
    for (let i = 0; d <= to && i < MAX_DAYS; i++) {
      const k = keyOf(d, unit);
      if (!counts.has(k)) counts.set(k, 0);
      d.setDate(d.getDate() + 1);
    }
  }
  for (const r of records) {
    const k = recordKey(r, unit);
    counts.set(k, (counts.get(k) ?? 0) + r.totalnumber);
  }
  return [...counts.keys()].sort().map((key) => ({ key, label: labelOf(key, unit), count: counts.get(key) ?? 0 }));
}
