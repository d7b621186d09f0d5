// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/client';
import type { Source, SourceSection } from '../api/types';
import { byText, click, render, settle, type Rendered } from '../test-render';
import SectionDrawer from './SectionDrawer';
import SourceList from './SourceList';

const sources: Source[] = [
  { hid: 3, name: '考勤管理制度', serialnumber: 1, score: 0.8, words: ['病假', '证明'] },
  { hid: 5, name: '', serialnumber: 0, score: 0.4, words: [] },
];

let view: Rendered | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
  document.body.innerHTML = '';
});

describe('SourceList', () => {
  it('shows each source with its document, section number and matched words, and opens the one clicked', async () => {
    const onOpen = vi.fn();
    view = await render(<SourceList sources={sources} onOpen={onOpen} />);
    const items = [...view.container.querySelectorAll('.source')];
    expect(items.map((b) => b.textContent)).toEqual(['考勤管理制度第 2 段病假证明', '文档 5第 1 段']);
    expect([...items[0].querySelectorAll('.source-word')].map((w) => w.textContent)).toEqual(['病假', '证明']);
    await click(items[1]);
    expect(onOpen).toHaveBeenCalledWith(sources[1]);
  });

  it('shows nothing for no sources', async () => {
    view = await render(<SourceList sources={[]} onOpen={() => undefined} />);
    expect(view.container.textContent).toBe('');
    expect(view.container.querySelector('.sources')).toBeNull();
  });
});

describe('SectionDrawer', () => {
  const doc: SourceSection = {
    hid: 3,
    name: '考勤管理制度',
    sections: [
      { serialnumber: 0, sectiontxt: '第一条 请假需提前申请。' },
      { serialnumber: 1, sectiontxt: '第二条 <b>病假</b>需提供医院证明,病假期间工资照发。' },
      { serialnumber: 2, sectiontxt: '第三条 加班可调休。' },
    ],
  };

  it('shows the section between its neighbours, the matched words marked and the text as text', async () => {
    const load = vi.fn().mockResolvedValue(doc);
    view = await render(<SectionDrawer source={sources[0]} onClose={() => undefined} load={load} />);
    await settle();
    expect(load).toHaveBeenCalledWith(3, 1);
    const blocks = [...document.querySelectorAll('.section-block')];
    expect(blocks.map((b) => b.querySelector('.section-head')?.textContent)).toEqual(['第 1 段上一段', '第 2 段引用的段落', '第 3 段下一段']);
    expect(blocks.map((b) => b.classList.contains('current'))).toEqual([false, true, false]);
    const current = blocks[1];
    expect([...current.querySelectorAll('mark.hl')].map((m) => m.textContent)).toEqual(['病假', '证明', '病假']);
    expect(current.querySelector('b')).toBeNull(); // the document's markup stays text
    expect(current.querySelector('.section-text')?.textContent).toBe(doc.sections[1].sectiontxt);
    expect(blocks[0].querySelectorAll('mark').length).toBe(0);
    expect(document.querySelector('.ant-drawer-title')?.textContent).toBe('《考勤管理制度》');
  });

  it('shows the message of a source the server no longer knows', async () => {
    const load = vi.fn().mockRejectedValue(new ApiError('来源已失效,请重新提问', 1000, 90904));
    view = await render(<SectionDrawer source={sources[0]} onClose={() => undefined} load={load} />);
    await settle();
    expect(byText(document, '.ant-alert', '来源已失效,请重新提问')).not.toBeNull();
    expect(document.querySelector('.section-block')).toBeNull();
  });

  it('stays closed without a source', async () => {
    const load = vi.fn();
    view = await render(<SectionDrawer source={null} onClose={() => undefined} load={load} />);
    await settle();
    expect(load).not.toHaveBeenCalled();
    expect(document.querySelector('.ant-drawer-open')).toBeNull();
  });
});
