// The import's extraction over the small real files of tests/fixtures/import (written by
// tests/fixtures/make_import_fixtures.mjs): one case per format and per refusal.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { CHINESE_CMAPS } from './cmaps';
import { csvToLines } from './csv';
import { decodeText } from './decode';
import { baseName, extractFile, type Outcome } from './extract';
import { htmlToLines } from './html';
import { withoutPageNumbers } from './pdf';
import { joinBroken, tidyLines } from './text';

const FIXTURES = path.resolve(__dirname, '../../../tests/fixtures/import');
const CMAPS = path.join(path.dirname(require.resolve('pdfjs-dist/package.json')), 'cmaps');
const read = (name: string) => new Uint8Array(fs.readFileSync(path.join(FIXTURES, name)));
const extract = (name: string) => extractFile(name, read(name));

function ok(o: Outcome) {
  if (!o.ok) throw new Error('refused: ' + o.reason);
  return o;
}

const NOTICE = '关于春节放假的通知\n各部门:\n根据国家规定,春节放假七天,请各部门做好值班安排。';
const RULE1 =
  '第一条 为规范员工考勤管理,保障工作秩序,根据国家有关规定,结合本公司实际情况,制定本制度。本制度适用于公司全体正式员工及试用期员工。';
const RULE2 = '第二条 员工每日上班时间为上午九点至下午六点,午休一小时。迟到或早退超过三十分钟的,按旷工半日处理。';

describe('text files', () => {
  it.each([
    ['notice-gbk.txt', 'gb18030'],
    ['notice-bom.txt', 'utf-8'],
    ['notice-utf16.txt', 'utf-16le'],
  ])('%s is read as %s', async (name, encoding) => {
    const o = ok(await extract(name));
    expect(o.text).toBe(NOTICE);
    expect(o.encoding).toBe(encoding);
    expect(o.description).toBe('');
  });

  it('takes valid UTF-8 before GB18030, and refuses bytes valid in neither or with NULs', () => {
    // "中文" in UTF-8 is also a valid GB18030 byte string; UTF-8 wins.
    expect(decodeText(new TextEncoder().encode('中文'))).toEqual({ text: '中文', encoding: 'utf-8' });
    expect(decodeText(new Uint8Array([0xd6, 0xd0, 0xce, 0xc4]))).toEqual({ text: '中文', encoding: 'gb18030' });
    expect(() => decodeText(new Uint8Array([0x41, 0x00, 0x42]))).toThrow(/二进制/);
    expect(() => decodeText(new Uint8Array([0x81, 0x20, 0xff]))).toThrow(/编码/);
    expect(() => decodeText(new Uint8Array([0xef, 0xbb, 0xbf, 0xc3]))).toThrow(/UTF-8/);
  });

  it('Markdown keeps its text and takes the front matter title, else the first heading', async () => {
    const o = ok(await extract('guide.md'));
    expect(o.text).toBe('# 入职第一天\n\n- 领取工牌\n- 开通邮箱\n\n到人事部报到。');
    expect(o.description).toBe('新员工入职指南');
    const h = ok(await extractFile('a.md', new TextEncoder().encode('intro\n\n## 第二节 ##\ntext')));
    expect(h.description).toBe('第二节');
  });

  it('CSV gives one line per row, quoted commas and line breaks kept inside their cell', async () => {
    const o = ok(await extract('holidays.csv'));
    expect(o.text).toBe('日期 | 节日 | 说明\n2026-01-01 | 元旦 | 放假一天,不调休\n2026-02-17 | 春节 | 放假七天含调休');
    expect(csvToLines('a;b\n"x ""y""";\n\n')).toEqual(['a | b', 'x "y"']);
  });
});

describe('HTML', () => {
  it('keeps headings, paragraphs, list items and cells as lines; drops scripts, styles and comments', async () => {
    const o = ok(await extract('page.html'));
    expect(o.text).toBe(
      ['首页', '差旅报销', '出差结束后五个工作日内提交报销单。', '机票行程单', '住宿发票', '交通', '实报实销', '咨询:财务部 8001 <内线>'].join('\n'),
    );
    expect(o.description).toBe('报销流程 & 说明');
  });

  it('copes with markup that is not well formed', () => {
    const cases: [string, string[]][] = [
      ['a < b and <b>c</b>', ['a < b and c']],
      ['<p>one<p>two<br>three', ['one', 'two', 'three']],
      ['<pre>  x\n  y</pre>after', ['  x', '  y', 'after']],
      ['<p title="a > b">x</p><script>never</script', ['x']],
      ['<div>&#20013;&#x6587; &unknown; &#xD800;</div>', ['中文 &unknown; \ufffd']],
      ['<img src="data:,' + 'x'.repeat(10000) + '">text', ['text']],
    ];
    for (const [html, lines] of cases) expect(htmlToLines(html).lines, html).toEqual(lines);
  });
});

describe('Word', () => {
  it('takes paragraphs, headings, list items and table cells as lines, and the title property', async () => {
    const o = ok(await extract('manual.docx'));
    expect(o.text).toBe(['第一章 总则', RULE1, RULE2, '请假须提前一天申请', '病假须附医院证明', '假别', '天数', '年假', '五天'].join('\n'));
    expect(o.description).toBe('员工考勤管理制度');
  });
});

describe('PDF', () => {
  it('joins the wrapped lines of a paragraph, Chinese without spaces and hyphenated words whole', async () => {
    const o = ok(await extract('rules.pdf'));
    expect(o.text).toBe(
      ['员工考勤管理制度', RULE1, RULE2, 'Working hours are recorded by the information system at the gate.', '第三条 本制度自发布之日起施行。'].join('\n'),
    );
    expect(o.description).toBe('考勤制度(PDF)');
    expect(o.pages).toBe(2);
  });

  it('leaves out a page number only where a header or footer stands', () => {
    const at = (...texts: string[]) => texts.map((text, i) => ({ text, x: 0, right: 100, y: 800 - i * 20, h: 10 }));
    const cases: [string[], string[]][] = [
      [['3', '正文', '- 3 -'], ['正文']],
      [['第 3 页 共 10 页', '正文', '第 3 页'], ['正文']],
      [['Page 2 of 9', '正文', '2 / 9'], ['正文']],
      [['正文', '2026', '正文'], ['正文', '2026', '正文']],
      [['第三条', '共 3 天'], ['第三条', '共 3 天']],
      [['7'], []],
    ];
    for (const [lines, want] of cases) expect(withoutPageNumbers(at(...lines)).map((l) => l.text), lines.join('|')).toEqual(want);
  });

  it('reads Chinese in a font that is only named, through the standard CMaps', async () => {
    const asked: string[] = [];
    const loadCMap = async (name: string) => {
      asked.push(name);
      return new Uint8Array(fs.readFileSync(path.join(CMAPS, name + '.bcmap')));
    };
    const o = ok(await extractFile('song.pdf', read('song-unembedded.pdf'), { loadCMap }));
    expect(o.text).toBe('报销须附发票原件,财务部每周三受理。');
    expect(asked).toContain('UniGB-UCS2-H');
    expect(asked.every((n) => CHINESE_CMAPS.test(n))).toBe(true);
  });
});

describe('refusals', () => {
  it.each([
    ['old.doc', /旧版 Word 文档\(\.doc\)/],
    ['encrypted.pdf', /PDF 已加密/],
    ['scan.pdf', /没有文字层.*扫描件/],
    ['truncated.pdf', /PDF 文件已损坏/],
    ['archive-renamed.docx', /压缩包,不是 Word 文档/],
    ['empty.txt', /文件是空的/],
    ['slides.key', /不支持的文件类型\(\.key\)/],
  ])('%s', async (name, reason) => {
    const o = await extract(name);
    expect(o.ok).toBe(false);
    if (!o.ok) expect(o.reason).toMatch(reason);
  });

  it('refuses a .docx that is an Office compound file (password-protected) and a file of blanks', async () => {
    const ole = await extractFile('secret.docx', read('old.doc'));
    expect(ole.ok ? '' : ole.reason).toMatch(/已加密/);
    const blank = await extractFile('blank.txt', new TextEncoder().encode(' \n\t\n'));
    expect(blank.ok ? '' : blank.reason).toMatch(/没有可导入的文字/);
  });
});

describe('helpers', () => {
  it('joins broken lines by script', () => {
    const cases: [string, string, string][] = [
      ['中文', '继续', '中文继续'],
      ['规定,', '结合', '规定,结合'],
      ['infor-', 'mation', 'information'],
      ['self-', 'Made', 'self- Made'],
      ['end', 'next', 'end next'],
      ['共 3', '天', '共 3天'],
    ];
    for (const [a, b, want] of cases) expect(joinBroken(a, b), `${a}|${b}`).toBe(want);
  });

  it('tidies lines and names documents after their files', () => {
    expect(tidyLines(['', 'a \t', '', '', '\u0007b\ufeff', '', ''])).toBe('a\n\nb');
    expect(baseName('规章/考勤.制度.DOCX')).toBe('考勤.制度');
    expect(baseName('README')).toBe('README');
  });
});
