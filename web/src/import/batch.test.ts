import { describe, expect, it } from 'vitest';
import { documentRecord, fitName, freeName, oversize, previewLines } from './batch';

describe('batch import helpers', () => {
  it('refuses a document over the server limit with both figures, counting the JSON escapes', () => {
    const text = '"'.repeat(600); // 600 bytes of text, 1,200 once escaped
    const rec = documentRecord(' 名称 ', '', text);
    expect(rec.name).toBe('名称');
    expect(rec.content?.datasize).toBe(600);
    expect(oversize(rec, 1000)).toMatch(/^文档过大\(1\.\d KB,服务器最多接受 1000 B\)$/);
    expect(oversize(rec, 4096)).toBeNull();
    expect(oversize(rec, null)).toBeNull();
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
