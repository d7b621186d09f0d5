// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { renderMarkdown } from './Markdown';

describe('renderMarkdown', () => {
  it('renders markdown: emphasis, lists, tables, code', () => {
    const html = renderMarkdown('请假需**提前一天**\n\n- 病假\n- 事假\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```\nx < y\n```');
    expect(html).toContain('<strong>提前一天</strong>');
    expect(html).toContain('<li>病假</li>');
    expect(html).toContain('<td>1</td>');
    expect(html).toContain('x &lt; y');
  });

  it.each([
    ['a script', '<script>alert(1)</script>ok', /<script/],
    ['an event handler', '<a href="#" onclick="alert(1)">x</a>', /onclick/],
    ['a javascript: link', '[x](javascript:alert(1))', /javascript:/],
    ['an image (no requests to other hosts)', '![a](http://example.com/p.png)<img src=x onerror=alert(1)>', /<img|onerror/],
    ['a style block', '<style>body{display:none}</style>', /<style/],
  ])('removes %s', (_n, md, bad) => {
    expect(renderMarkdown(md)).not.toMatch(bad);
  });

  it('opens links in a new tab without an opener', () => {
    expect(renderMarkdown('[制度](https://example.com/a)')).toContain('target="_blank" rel="noopener noreferrer"');
  });
});
