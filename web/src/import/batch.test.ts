import { describe, expect, it } from 'vitest';
import { documentRecord, fitName, freeName, oversize, previewLines, recordBytes, textStats } from './batch';
import { utf8Bytes } from '../utils/format';

describe('batch import helpers', () => {
  it('counts the request body from the text statistics exactly, escapes and all', () => {
    const texts = ['', '"'.repeat(600), '中文\n\t\\ 😀 \u0001 </script>', 'x'.repeat(99999)];
    for (const text of texts) {
      const stats = textStats(text);
      const rec = documentRecord(' 名称 ', '说明 "引号"', text);
      expect(rec.name).toBe('名称');
      expect(recordBytes(' 名称 ', '说明 "引号"', stats)).toBe(utf8Bytes(JSON.stringify(rec)));
    }
    expect(textStats('"'.repeat(600))).toMatchObject({ chars: 600, bytes: 600, jsonBytes: 1202 });
  });

  it('refuses a body over the server limit with both figures', () => {
    expect(oversize(1300, 1000)).toBe('文档过大(1.3 KB,服务器最多接受 1000 B)');
    expect(oversize(1000, 1000)).toBeNull();
    expect(oversize(5e9, null)).toBeNull();
  });

  it('suggests the first free suffixed name, within the length limit', async () => {
    const taken = new Set(['手册(2)', '手册(3)']);
    expect(await freeName('手册', async (n) => taken.has(n))).toBe('手册(4)');
    const long = '长'.repeat(100);
    expect(await freeName(long, async () => false)).toBe('长'.repeat(97) + '(2)');
    expect(await freeName('x', async () => true, 3)).toBeNull();
    expect(fitName('😀'.repeat(101))).toBe('😀'.repeat(100));
  });

  it('previews the first non-empty lines, long ones cut', () => {
    const text = ['a', '', 'b'.repeat(200), 'c', 'd', 'e', 'f', 'g'].join('\n');
    expect(previewLines(text)).toEqual(['a', 'b'.repeat(160) + '…', 'c', 'd', 'e', 'f']);
  });
});
