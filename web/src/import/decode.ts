// Turns the bytes of a text file into a string. The encoding is detected, not guessed: a byte
// order mark (UTF-8, UTF-16 LE/BE) decides; without one, the bytes must be valid UTF-8 or, failing
// that, valid GB18030 (which covers GBK and GB2312). Anything else is refused.
import { refuse } from './refusal';

export interface Decoded {
  text: string;
  encoding: 'utf-8' | 'utf-16le' | 'utf-16be' | 'gb18030';
}

function strict(encoding: string, bytes: Uint8Array): string | null {
  try {
    return new TextDecoder(encoding, { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return null;
  }
}

export function decodeText(bytes: Uint8Array): Decoded {
  const b = bytes;
  if (b.length >= 3 && b[0] === 0xef && b[1] === 0xbb && b[2] === 0xbf) {
    const text = strict('utf-8', b.subarray(3));
    return text === null ? refuse('文件以 UTF-8 标记开头,但其中有无效的字节,可能已损坏') : { text, encoding: 'utf-8' };
  }
  if (b.length >= 2 && ((b[0] === 0xff && b[1] === 0xfe) || (b[0] === 0xfe && b[1] === 0xff))) {
    const encoding = b[0] === 0xff ? 'utf-16le' : 'utf-16be';
    const text = strict(encoding, b.subarray(2));
    return text === null ? refuse('文件以 UTF-16 标记开头,但内容不完整,可能已损坏') : { text, encoding };
  }
  // A NUL byte does not occur in text of either encoding: this is a binary file.
  if (b.includes(0)) refuse('文件不是文本(含有二进制内容),无法导入');
  const utf8 = strict('utf-8', b);
  if (utf8 !== null) return { text: utf8, encoding: 'utf-8' };
  const gb = strict('gb18030', b);
  if (gb !== null) return { text: gb, encoding: 'gb18030' };
  return refuse('无法识别文件的文字编码(不是 UTF-8、UTF-16 或 GBK/GB18030)');
}
