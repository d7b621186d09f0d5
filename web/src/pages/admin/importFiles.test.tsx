// @vitest-environment jsdom
// The import drawer with the extraction and the API replaced: refusals before sending (the
// server's size limit, a file the extraction refused), a refusal by the server while storing, and
// the summary naming each — the other files of the batch stored all the same.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../api/client';
import { addKnowledge, checkKnowledgeName } from '../../api/knowledge';
import { textStats } from '../../import/batch';
import type { Extraction } from '../../import/import.worker';
import { byText, click, render, waitFor, type Rendered } from '../../test-render';
import ImportFiles from './ImportFiles';

const outcomes: Record<string, Extraction> = {};
const ok = (text: string, description = ''): Extraction => ({ ok: true, text, description, stats: textStats(text) });

vi.mock('../../import/extractor', () => ({
  Extractor: class {
    async extract(name: string) {
      return outcomes[name];
    }
    dispose() {}
  },
}));
vi.mock('../../api/knowledge', () => ({
  addKnowledge: vi.fn(),
  checkKnowledgeName: vi.fn(),
  knowledgeProgress: vi.fn(async () => []),
}));

let view: Rendered | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
  document.body.innerHTML = '';
  vi.mocked(addKnowledge).mockReset();
  vi.mocked(checkKnowledgeName).mockReset();
});

const file = (name: string) => {
  const f = new File(['bytes'], name);
  // jsdom's File has no arrayBuffer().
  Object.defineProperty(f, 'arrayBuffer', { value: async () => new ArrayBuffer(5) });
  return f;
};
const row = (name: string) => document.querySelector(`[data-testid="import-item"][data-file="${name}"]`);

describe('ImportFiles', () => {
  it('stores what it can and names every file it did not store, with the reason', async () => {
    Object.assign(outcomes, {
      '制度.docx': ok('第一条 总则', '员工手册'),
      '年报.pdf': ok('数'.repeat(400)),
      '坏.docx': { ok: false, reason: '这是一个压缩包,不是 Word 文档(.docx):其中没有文档正文' },
      '通知.txt': ok('放假通知'),
    });
    vi.mocked(checkKnowledgeName).mockResolvedValue(undefined);
    vi.mocked(addKnowledge).mockImplementation(async (k) => {
      if (k.name === '通知') throw new ApiError('知识库名称已经存在', 1000, 11300);
      return k as never;
    });
    const onStored = vi.fn();
    const files = ['制度.docx', '年报.pdf', '坏.docx', '通知.txt'].map(file);
    view = await render(<ImportFiles open dropped={files} maxBody={1000} onClose={() => undefined} onStored={onStored} />);

    await waitFor(() => row('通知.txt')?.getAttribute('data-phase') === 'ready');
    // 400 Chinese characters are 1,200 bytes: refused before sending, with both figures.
    expect(row('年报.pdf')?.getAttribute('data-phase')).toBe('refused');
    expect(row('年报.pdf')?.textContent).toContain('文档过大(1.3 KB,服务器最多接受 1000 B)');
    expect(row('坏.docx')?.textContent).toContain('这是一个压缩包');
    expect((row('制度.docx')?.querySelector('[aria-label="制度.docx 的说明"]') as HTMLInputElement).value).toBe('员工手册');

    await click(byText(document, 'button', '导入 2 篇'));
    const summary = await waitFor(() => document.querySelector('[data-testid="import-summary"]'));
    expect(vi.mocked(addKnowledge).mock.calls.map(([k]) => [k.name, k.description, k.content?.txtcontent])).toEqual([
      ['制度', '员工手册', '第一条 总则'],
      ['通知', '', '放假通知'],
    ]);
    expect(summary.textContent).toContain('导入完成:已导入 1 篇,未导入 3 个文件');
    for (const line of ['年报.pdf:文档过大', '坏.docx:这是一个压缩包', '通知.txt:知识库名称已经存在']) expect(summary.textContent).toContain(line);
    expect(row('制度.docx')?.getAttribute('data-phase')).toBe('stored');
    expect(onStored).toHaveBeenCalled();
  });

  it('gives a clash the server message and a free suffixed name, also against the batch itself', async () => {
    Object.assign(outcomes, { 'a/手册.md': ok('# 手册'), 'b/手册.md': ok('# 手册二') });
    vi.mocked(checkKnowledgeName).mockImplementation(async (name) => {
      if (name === '手册' || name === '手册(2)') throw new ApiError('知识库名称已经存在', 1000, 11300);
    });
    const files = [file('手册.md'), file('手册.md')];
    Object.defineProperty(files[0], 'name', { value: 'a/手册.md' });
    Object.defineProperty(files[1], 'name', { value: 'b/手册.md' });
    view = await render(<ImportFiles open dropped={files} maxBody={null} onClose={() => undefined} onStored={() => undefined} />);

    const first = await waitFor(() => byText(document, '[data-file="a/手册.md"] .import-name-error', '知识库名称已经存在'));
    await click(byText(first, 'button', '改用「手册(3)」'));
    await waitFor(() => !row('a/手册.md')?.querySelector('.import-name-error'));
    expect((row('a/手册.md')?.querySelector('input') as HTMLInputElement).value).toBe('手册(3)');
    // The second file still clashes with the server's name; (3) is now this batch's own.
    const second = await waitFor(() => byText(document, '[data-file="b/手册.md"] .import-name-error', '知识库名称已经存在'));
    expect(byText(document, 'button', '导入 2 篇')?.hasAttribute('disabled')).toBe(true);
    await click(byText(second, 'button', '改用「手册(4)」'));
    await waitFor(() => !byText(document, 'button', '导入 2 篇')?.hasAttribute('disabled'));
  });
});
