import { describe, expect, it } from 'vitest';
import { highlightPieces } from './highlight';

// The pieces written compactly: marked words in [brackets].
const show = (text: string, words: string[]) => highlightPieces(text, words).map((p) => (p.hit ? `[${p.text}]` : p.text)).join('');

describe('highlightPieces', () => {
  it.each([
    ['marks every place a word occurs', '年假天数按工龄计算,年假可以分次休', ['年假'], '[年假]天数按工龄计算,[年假]可以分次休'],
    ['prefers the longest word at a place', '年假天数按工龄', ['年假', '年假天数', '天数'], '[年假天数]按工龄'],
    ['marks words next to each other separately', '病假工资', ['病假', '工资'], '[病假][工资]'],
    ['ignores letter case of Latin words', 'VPN 账号与 vpn 客户端', ['vpn'], '[VPN] 账号与 [vpn] 客户端'],
    ['treats pattern characters as text', '费用(含税)按 1.5 倍 a+b', ['(含税)', '1.5', 'a+b', '.'], '费用[(含税)]按 [1.5] 倍 [a+b]'],
    ['leaves text without words whole', '加班需审批', [], '加班需审批'],
    ['skips empty and blank words', '加班需审批', ['', '  '], '加班需审批'],
    ['keeps characters outside the BMP whole', '😀年假😀', ['年假', '😀'], '[😀][年假][😀]'],
    ['keeps markup as plain text', '<b>年假</b>', ['年假'], '<b>[年假]</b>'],
  ])('%s', (_name, text, words, expected) => {
    expect(show(text, words)).toBe(expected);
  });

  it('gives back the whole text, in order, and nothing for an empty one', () => {
    const text = '第一条 员工请假需提前一天提交申请。第二条 病假需提供证明。';
    expect(highlightPieces(text, ['请假', '病假', '证明']).map((p) => p.text).join('')).toBe(text);
    expect(highlightPieces('', ['年假'])).toEqual([]);
  });

  it('bounds the pattern: overlong words are not searched for, many words still work', () => {
    const long = '假'.repeat(65);
    expect(show(long, [long])).toBe(long);
    const many = Array.from({ length: 2000 }, (_, i) => `词${i}`);
    expect(show('词1 和 词2', many)).toBe('[词1] 和 [词2]');
  });
});
