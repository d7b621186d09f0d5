import { describe, expect, it } from 'vitest';
import type { ChatRecord } from '../api/types';
import { buckets, weekOfYear } from './stats';

const rec = (day: string, week: string, n: number): ChatRecord => ({
  occyear: day.slice(0, 4),
  occmonth: day.slice(0, 6),
  occweek: week,
  occday: day,
  source: 'chat',
  totalnumber: n,
});

describe('weekOfYear', () => {
  it.each([
    ['2025-01-01 (a Wednesday) is week 00', new Date(2025, 0, 1), 0],
    ['2025-01-05 (the Sunday before the first Monday)', new Date(2025, 0, 5), 0],
    ['2025-01-06 (the first Monday)', new Date(2025, 0, 6), 1],
    ['2024-01-01 (a Monday)', new Date(2024, 0, 1), 1],
    ['2026-12-31', new Date(2026, 11, 31), 52],
  ])('%s', (_n, d, w) => {
    expect(weekOfYear(d)).toBe(w);
  });
});

describe('buckets', () => {
  const records = [rec('20241230', '202453', 2), rec('20250102', '202500', 3), rec('20250110', '202501', 4)];

  it('fills every day of the range', () => {
    const b = buckets(records.slice(0, 2), 'day', '20241229', '20250103');
    expect(b.map((x) => [x.key, x.count])).toEqual([
      ['20241229', 0],
      ['20241230', 2],
      ['20241231', 0],
      ['20250101', 0],
      ['20250102', 3],
      ['20250103', 0],
    ]);
    expect(b[1].label).toBe('2024-12-30');
  });

  it.each([
    ['week', [['202452', 0], ['202453', 2], ['202500', 3], ['202501', 4]]],
    ['month', [['202412', 2], ['202501', 7]]],
    ['year', [['2024', 2], ['2025', 7]]],
  ] as const)('adds up by %s', (unit, want) => {
    expect(buckets(records, unit, '20241229', '20250110').map((x) => [x.key, x.count])).toEqual(want);
  });

  it('keeps records when the range is reversed or unreadable', () => {
    expect(buckets(records, 'year', '20250110', '20241229').map((x) => x.count)).toEqual([2, 7]);
    expect(buckets([], 'day', 'x', 'y')).toEqual([]);
  });
});
