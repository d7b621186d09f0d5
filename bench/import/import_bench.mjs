// How long the knowledge page takes to read large files in headless Chromium: a 300-page PDF and
// a 5 MB .docx (generated here from the Chinese man pages of Debian's manpages-zh, written by the
// same npm packages as the test fixtures), dropped onto the page of a real server. Reports, per
// file and round, the time from the drop until the file's text is ready for review (reading,
// extraction in the worker, name check), and the longest stall of the page's main thread meanwhile
// (the page must stay responsive: frames keep coming while the worker works). Beside it, in the
// same rounds, the command-line extractors a server-side pipeline would run on the same files
// (pdftotext of poppler-utils, docx2txt; skipped when not installed).
//   node bench/import/import_bench.mjs [rounds]      (TIDEWELL_BIN: the server, as the e2e tests)
import { execSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { ADMIN_PASSWORD, REPO, launch, startServer } from '../../tests/e2e/harness.mjs';

const rounds = Number(process.argv[2] || 3);
const requireWeb = createRequire(path.join(REPO, 'web', 'package.json'));
const docx = requireWeb('docx');
const PDFDocument = requireWeb('pdfkit');

// Paragraphs of Chinese prose: the man pages with their troff markup stripped.
function corpus() {
  const dir = '/usr/share/man/zh_CN/man1';
  const paras = [];
  for (const f of fs.readdirSync(dir).sort()) {
    if (!f.endsWith('.gz')) continue;
    const text = execSync(`zcat ${JSON.stringify(path.join(dir, f))}`, { encoding: 'utf8', maxBuffer: 1 << 26 });
    for (const line of text.split('\n')) {
      if (line.startsWith('.') || line.startsWith("'")) continue;
      const t = line.replace(/\\f[BIRP]|\\-|\\\(.{2}|\\[&e]/g, '').trim();
      if (/[\u4e00-\u9fff]/.test(t) && t.length >= 20) paras.push(t);
    }
    if (paras.length > 40000) break;
  }
  return paras;
}

function cjkFont() {
  return execSync("fc-match -f '%{file}' 'Noto Sans CJK SC:lang=zh'", { encoding: 'utf8' }).trim();
}

function makePdf(file, paras, pages) {
  return new Promise((resolve, reject) => {
    const doc = new PDFDocument({ size: 'A4', margin: 56, autoFirstPage: true });
    const out = fs.createWriteStream(file);
    doc.pipe(out);
    out.on('finish', resolve);
    out.on('error', reject);
    doc.registerFont('cjk', cjkFont(), 'NotoSansCJKsc-Regular').font('cjk').fontSize(10.5);
    let i = 0;
    for (let p = 0; p < pages; p++) {
      if (p > 0) doc.addPage();
      // Paragraphs until the page is full (pdfkit would break pages itself; this keeps the count).
      while (doc.y < doc.page.height - 140) doc.text(paras[i++ % paras.length], { paragraphGap: 6 });
    }
    doc.end();
  });
}

async function makeDocx(file, paras, bytes) {
  const { Document, Packer, Paragraph, HeadingLevel } = docx;
  // Shuffled paragraphs (compress like real prose rather than a repeated block) until the file
  // reaches the size asked for.
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff), seed / 0x7fffffff);
  let n = 4000;
  for (;;) {
    const children = [];
    for (let i = 0; i < n; i++) {
      if (i % 40 === 0) children.push(new Paragraph({ text: `第 ${i / 40 + 1} 节`, heading: HeadingLevel.HEADING_2 }));
      children.push(new Paragraph(paras[Math.floor(rnd() * paras.length)]));
    }
    const buf = await Packer.toBuffer(new Document({ title: '性能测试文档', sections: [{ children }] }));
    if (buf.length >= bytes) {
      fs.writeFileSync(file, buf);
      return n;
    }
    n = Math.ceil(n * Math.min(4, (bytes / buf.length) * 1.05));
  }
}

async function timeImport(page, base, file) {
  await page.goto(base + '/private/knowledgebase');
  await page.getByTestId('kn-page').waitFor();
  const name = path.basename(file);
  const b64 = fs.readFileSync(file).toString('base64');
  const dt = await page.evaluateHandle(
    ([name, b64]) => {
      const dt = new DataTransfer();
      dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name));
      // The longest gap between frames from now on.
      window.__stall = 0;
      let last = performance.now();
      const tick = (t) => {
        window.__stall = Math.max(window.__stall, t - last);
        last = t;
        if (!window.__stop) requestAnimationFrame(tick);
      };
      window.__stop = false;
      requestAnimationFrame(tick);
      return dt;
    },
    [name, b64],
  );
  const t0 = Date.now();
  await page.getByTestId('kn-page').dispatchEvent('drop', { dataTransfer: dt });
  const item = page.locator(`[data-testid="import-item"][data-file="${name}"]`);
  await item.and(page.locator('[data-phase="ready"],[data-phase="refused"]')).waitFor({ timeout: 600000 });
  const ms = Date.now() - t0;
  const phase = await item.getAttribute('data-phase');
  const stall = await page.evaluate(() => ((window.__stop = true), window.__stall));
  const size = await item.locator('.ant-typography-secondary').last().innerText();
  return { ms, stall, phase, size };
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

// Wall time of a command-line extractor writing the text to a file; null when it is missing.
function timeTool(cmd, args) {
  const t0 = process.hrtime.bigint();
  const r = spawnSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  if (r.error || r.status !== 0) return null;
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tidewell-import-bench-'));
const server = await startServer();
const browser = await launch();
try {
  const paras = corpus();
  const pdf = path.join(tmp, 'manual-300.pdf');
  const doc = path.join(tmp, 'manual-5mb.docx');
  await makePdf(pdf, paras, 300);
  const n = await makeDocx(doc, paras, 5 * 1024 * 1024);
  console.log(`corpus ${paras.length} paragraphs; PDF ${(fs.statSync(pdf).size / 1e6).toFixed(2)} MB (300 pages); docx ${(fs.statSync(doc).size / 1e6).toFixed(2)} MB (${n} paragraphs)`);

  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' })).newPage();
  await page.goto(server.base + '/login');
  await page.getByLabel('用户名').fill('admin');
  await page.getByLabel('密码').fill(ADMIN_PASSWORD);
  await page.getByRole('button', { name: '登录' }).click();
  await page.waitForURL('**/private/dashboard');

  const peers = {
    pdf: ['pdftotext', () => timeTool('pdftotext', ['-enc', 'UTF-8', pdf, path.join(tmp, 'pdf.txt')])],
    docx: ['docx2txt', () => timeTool('docx2txt', [doc, path.join(tmp, 'docx.txt')])],
  };
  const res = { pdf: [], docx: [] };
  const peer = { pdf: [], docx: [] };
  for (let r = 0; r < rounds; r++) {
    for (const [k, f] of [['pdf', pdf], ['docx', doc]]) {
      const got = await timeImport(page, server.base, f);
      res[k].push(got);
      const p = peers[k][1]();
      if (p !== null) peer[k].push(p);
      console.log(
        `round ${r + 1} ${k}: ${got.ms} ms to review (${got.phase}, ${got.size}); longest main-thread frame gap ${got.stall.toFixed(0)} ms; ` +
          (p === null ? `${peers[k][0]} not installed` : `${peers[k][0]} ${p.toFixed(0)} ms (ratio ${(got.ms / p).toFixed(2)})`),
      );
    }
  }
  for (const k of ['pdf', 'docx']) {
    const ratios = peer[k].length === res[k].length ? res[k].map((x, i) => x.ms / peer[k][i]) : [];
    console.log(
      `${k}: median ${median(res[k].map((x) => x.ms))} ms; median longest frame gap ${median(res[k].map((x) => x.stall)).toFixed(0)} ms` +
        (ratios.length ? `; ${peers[k][0]} median ${median(peer[k]).toFixed(0)} ms, ratio (browser / ${peers[k][0]}) median ${median(ratios).toFixed(2)}` : ''),
    );
  }
} finally {
  await browser.close();
  await server.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
