import { describe, expect, it } from 'vitest';
import { markStopWords } from './dictionary';

describe('markStopWords', () => {
  it.each([
    [
      'stop words and white space',
      { words: ['我', '的', ' ', '溪岚', '知识库', '。'], cut: '我 溪岚 知识库' },
      [['我', false], ['的', true], ['溪岚', false], ['知识库', false], ['。', true]],
    ],
    [
      'Latin words are kept lower-cased',
      { words: ['Tidewell', ' ', 'AI', '的'], cut: 'tidewell ai' },
      [['Tidewell', false], ['AI', false], ['的', true]],
    ],
    [
      'a stop word that is also kept later',
      { words: ['的', '目的', '的'], cut: '目的' },
      [['的', true], ['目的', false], ['的', true]],
    ],
    ['nothing kept', { words: ['的', '了'], cut: '' }, [['的', true], ['了', true]]],
  ])('%s', (_n, preview, want) => {
    expect(markStopWords(preview).map((p) => [p.text, p.stop])).toEqual(want);
  });
});
