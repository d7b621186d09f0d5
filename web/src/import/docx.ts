// .docx to lines through mammoth: the document becomes HTML (paragraphs, headings, list items,
// table cells), which the HTML scanner turns into lines. The description is the document's title
// property, else its first heading.
import { htmlToLines, decodeEntities } from './html';
import { refuse } from './refusal';

export interface DocxText {
  lines: string[];
  description: string;
}

const isZip = (b: Uint8Array) => b.length >= 4 && b[0] === 0x50 && b[1] === 0x4b && b[2] === 0x03 && b[3] === 0x04;
// The compound file of Word 97-2003, and also the wrapper of a password-protected .docx.
export const isCompoundFile = (b: Uint8Array) =>
  b.length >= 8 && b[0] === 0xd0 && b[1] === 0xcf && b[2] === 0x11 && b[3] === 0xe0 && b[4] === 0xa1 && b[5] === 0xb1;

export async function docxToLines(bytes: Uint8Array): Promise<DocxText> {
  if (isCompoundFile(bytes)) {
    refuse('文件已加密,或是改了扩展名的旧版 Word 文档(.doc):请去掉密码或在 Word 中另存为 .docx 后再导入');
  }
  if (!isZip(bytes)) refuse('文件已损坏或不是 Word 文档(.docx),无法读取');
  const [{ default: mammoth }, { default: JSZip }] = await Promise.all([import('mammoth'), import('jszip')]);
  let zip: InstanceType<typeof JSZip>;
  try {
    zip = await JSZip.loadAsync(bytes);
  } catch {
    return refuse('文件已损坏或不是 Word 文档(.docx),无法读取');
  }
  if (!zip.file('word/document.xml') && !zip.file('_rels/.rels')) {
    refuse('这是一个压缩包,不是 Word 文档(.docx):其中没有文档正文');
  }
  let html: string;
  try {
    const ab = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
    // The browser build of mammoth reads `arrayBuffer`, the Node.js one `buffer`.
    html = (await mammoth.convertToHtml({ arrayBuffer: ab, buffer: bytes } as never)).value;
  } catch {
    return refuse('Word 文档已损坏或格式无法识别,无法读取正文');
  }
  const { lines, heading } = htmlToLines(html);
  let title = '';
  const core = await zip.file('docProps/core.xml')?.async('string');
  const m = core ? /<dc:title>([\s\S]*?)<\/dc:title>/.exec(core) : null;
  if (m) title = decodeEntities(m[1]).trim();
  return { lines, description: title || heading };
}
