// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../api/client';
import type { HitTestResult, RetrievalSettings } from '../../api/types';
import { byText, click, render, settle, type, type Rendered } from '../../test-render';
import HitTest from './HitTest';
import { withLocalPages } from './menu';
import RetrievalPanel, { fieldErrors } from './RetrievalPanel';

let view: Rendered | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
  document.body.innerHTML = '';
});

const stored: RetrievalSettings = {
  mode: 'vector',
  minrelevance: 0,
  noanswer: '知识库中没有找到与问题相关的内容。',
  historyturns: 0,
  modifydate: '',
  ts: '2026-12-17 01:00:00.000',
};

const field = (label: string) => document.querySelector(`[aria-label="${label}"]`);
// The messages a field shows (jsdom runs no animations, so a message on its way out stays in the
// page: a field without the error state shows none).
function errorsOf(label: string): (string | null)[] {
  const item = field(label)?.closest('.ant-form-item');
  if (!item?.classList.contains('ant-form-item-has-error')) return [];
  return [...item.querySelectorAll('.ant-form-item-explain-error')].map((e) => e.textContent);
}

describe('RetrievalPanel', () => {
  it('shows the stored settings and saves the changed ones with the stamp read', async () => {
    const save = vi.fn().mockResolvedValue({ ...stored, mode: 'hybrid', minrelevance: 0.3, historyturns: 4, ts: '2026-12-17 01:05:00.000' });
    view = await render(<RetrievalPanel api={{ load: async () => stored, save }} />);
    await settle();
    expect((field('最低相关度') as HTMLInputElement).value).toBe('0.00');
    expect((field('未找到时的回答') as HTMLTextAreaElement).value).toBe(stored.noanswer);
    expect((document.querySelector('input[type=radio]:checked') as HTMLInputElement).value).toBe('vector');

    await click(byText(document, 'label', '混合检索'));
    await type(field('最低相关度'), '0.3');
    await type(field('带上的对话轮数'), '4');
    await click(byText(document, 'button', '保存检索设置'));
    await settle(6);
    expect(save).toHaveBeenCalledWith({ ...stored, mode: 'hybrid', minrelevance: 0.3, historyturns: 4 });
    expect(byText(document, '.ant-message', '检索设置已保存')).not.toBeNull();
  });

  it('shows the messages of a refused save under their fields, and the rest above the form', async () => {
    const save = vi.fn().mockRejectedValue(
      new ApiError('x', 1001, 0, { minrelevance: '最低相关度应在 0 到 1 之间', noanswer: '未找到时的回答不能为空', weight: '权重无效' }),
    );
    view = await render(<RetrievalPanel api={{ load: async () => stored, save }} />);
    await settle();
    await type(field('最低相关度'), '1.5');
    await type(field('未找到时的回答'), '  ');
    await click(byText(document, 'button', '保存检索设置'));
    await settle(6);
    expect(save).toHaveBeenCalledWith(expect.objectContaining({ minrelevance: 1.5, noanswer: '  ' }));
    expect(errorsOf('最低相关度')).toEqual(['最低相关度应在 0 到 1 之间']);
    expect(errorsOf('未找到时的回答')).toEqual(['未找到时的回答不能为空']);
    expect(errorsOf('带上的对话轮数')).toEqual([]);
    expect(byText(document, '.ant-alert', '权重无效')).not.toBeNull();

    // A changed field loses its message; the others keep theirs.
    await type(field('未找到时的回答'), '没有找到。');
    await settle(4);
    expect(errorsOf('未找到时的回答')).toEqual([]);
    expect(errorsOf('最低相关度')).toEqual(['最低相关度应在 0 到 1 之间']);
  });

  it('reads the settings again when another user changed them meanwhile', async () => {
    const load = vi.fn().mockResolvedValueOnce(stored).mockResolvedValueOnce({ ...stored, historyturns: 6, ts: 'new' });
    const save = vi.fn().mockRejectedValue(new ApiError('已被修改', 1000, 10001));
    view = await render(<RetrievalPanel api={{ load, save }} />);
    await settle();
    await click(byText(document, 'button', '保存检索设置'));
    await settle(6);
    expect(load).toHaveBeenCalledTimes(2);
    expect((field('带上的对话轮数') as HTMLInputElement).value).toBe('6');
  });

  it.each([
    ['known fields, any letter case', { MinRelevance: 'a', mode: 'b' }, ['minrelevance', 'mode'], []],
    ['an unknown field', { weight: 'c' }, [], ['c']],
  ])('fieldErrors: %s', (_n, fields, names, other) => {
    const got = fieldErrors(fields);
    expect(got.form.map((f) => f.name)).toEqual(names);
    expect(got.other).toEqual(other);
  });
});

describe('HitTest', () => {
  const result: HitTestResult = {
    words: ['年假', '天数'],
    hits: [
      { hid: 1, name: '休假制度', serialnumber: 4, sectiontxt: '员工年假天数按工龄计算。', score: 0.0325, vectorscore: 0.61234, keywordscore: 3.2, words: ['年假', '天数'] },
      { hid: 2, name: '考勤制度', serialnumber: 0, sectiontxt: '请假需提前申请。', score: 0.0161, vectorscore: 0.5, keywordscore: 0, words: [] },
    ],
  };

  it('tests the question in the mode in force and shows the cut, the ranked hits, their scores and marks', async () => {
    const run = vi.fn().mockResolvedValue(result);
    view = await render(<HitTest run={run} currentMode={async () => 'vector'} />);
    await settle();
    await type(field('测试问题'), '  年假有多少天?  ');
    await click(byText(document, 'button', '测试'));
    expect(run).toHaveBeenCalledWith('年假有多少天?', 'vector', 5);
    expect([...document.querySelectorAll('[data-testid=question-cut] .cut-word')].map((e) => e.textContent)).toEqual(['年假', '天数']);
    const cards = [...document.querySelectorAll('.hit-card')];
    expect(cards.map((c) => c.querySelector('.ant-card-head-title')?.textContent)).toEqual(['#1《休假制度》 第 5 段', '#2《考勤制度》 第 1 段']);
    const scores = (c: Element) => [...c.querySelectorAll('[data-score]')].map((b) => b.textContent);
    expect(scores(cards[0])).toEqual(['0.0325', '0.6123', '3.2']);
    expect(scores(cards[1])).toEqual(['0.0161', '0.5', '0']);
    expect([...cards[0].querySelectorAll('mark.hl')].map((m) => m.textContent)).toEqual(['年假', '天数']);
    expect(cards[1].querySelectorAll('mark').length).toBe(0);

    for (const [label, mode] of [
      ['混合检索', 'hybrid'],
      ['仅关键词', 'keyword'],
    ]) {
      await click(byText(document, 'label', label));
      await click(byText(document, 'button', '测试'));
      expect(run).toHaveBeenLastCalledWith('年假有多少天?', mode, 5);
    }
  });

  it('says when nothing was found, and shows a failure', async () => {
    const run = vi.fn().mockResolvedValueOnce({ words: ['的'], hits: [] }).mockRejectedValueOnce(new ApiError('知识库为空', 1000, 11301));
    view = await render(<HitTest run={run} currentMode={() => Promise.reject(new Error('no settings'))} />);
    await settle();
    await type(field('测试问题'), '随便问问');
    await click(byText(document, 'button', '测试'));
    expect(run).toHaveBeenCalledWith('随便问问', 'hybrid', 5);
    expect(byText(document, '.ant-empty', '没有找到相关段落')).not.toBeNull();
    await click(byText(document, 'button', '测试'));
    expect(byText(document, '.ant-alert', '知识库为空')).not.toBeNull();
    expect(document.querySelector('.hit-list')).toBeNull();
  });
});

describe('withLocalPages', () => {
  const kn = { id: 30, fatherid: 0, title: '知识库', path: '/private/knowledgebase', icon: 'KnowledgeIcon' };
  const about = { id: 9920, fatherid: 0, title: '关于', path: '/private/my/about', icon: 'Info' };
  it.each([
    ['adds the retrieval test beside the knowledge base', [kn, about], ['/private/knowledgebase', '/private/my/about', '/private/hittest']],
    ['leaves it out for a user without the knowledge base', [about], ['/private/my/about']],
    ['adds it once when the server already lists it', [kn, { ...kn, id: 31, path: '/private/hittest' }], ['/private/knowledgebase', '/private/hittest']],
    ['takes no menu', null, []],
  ])('%s', (_n, list, paths) => {
    expect(withLocalPages(list).map((e) => e.path)).toEqual(paths);
  });
});
