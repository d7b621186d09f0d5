// Browser test of the knowledge page's file import against the real server: a Word document, a
// PDF, a GBK text file and a zip renamed .docx (fixtures of tests/fixtures/import) dropped onto
// the page together. Three documents go in with the right text, checked through the API; the
// broken file is refused with its reason; a name clash is resolved with the suggested name.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ADMIN_PASSWORD, REPO, VIEWPORTS, hasRoute, launch, shotPath, startServer, watch } from './harness.mjs';

let server;
let browser;
let page;
let hasKnowledge = false;
const problems = [];
const FIXTURES = path.join(REPO, 'tests', 'fixtures', 'import');

const RULE1 =
  '第一条 为规范员工考勤管理,保障工作秩序,根据国家有关规定,结合本公司实际情况,制定本制度。本制度适用于公司全体正式员工及试用期员工。';
const RULE2 = '第二条 员工每日上班时间为上午九点至下午六点,午休一小时。迟到或早退超过三十分钟的,按旷工半日处理。';

// A JSON API call from inside the page, with the token of the logged-in user.
async function api(p, route, body) {
  return p.evaluate(
    async ([route, body]) => {
      const r = await fetch('/api/v1' + route, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', XClientType: 'lumaweb', Authorization: 'Bearer ' + localStorage.getItem('tidewell.token') },
        body: JSON.stringify(body),
      });
      return r.json();
    },
    [route, body],
  );
}

// Drops the named fixture files onto `target`, as a drag from the file manager would.
async function dropFiles(p, target, names) {
  const files = names.map((name) => ({ name, b64: fs.readFileSync(path.join(FIXTURES, name)).toString('base64') }));
  const dt = await p.evaluateHandle((files) => {
    const dt = new DataTransfer();
    for (const f of files) dt.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name));
    return dt;
  }, files);
  await target.dispatchEvent('drop', { dataTransfer: dt });
}

before(async () => {
  server = await startServer();
  browser = await launch();
  const ctx = await browser.newContext({ viewport: VIEWPORTS.desktop, locale: 'zh-CN' });
  page = await ctx.newPage();
  await watch(page, 'desktop', problems);
  hasKnowledge = await hasRoute(server.base, '/kn/limits');
  await page.goto(server.base + '/login');
  await page.getByLabel('用户名').fill('admin');
  await page.getByLabel('密码').fill(ADMIN_PASSWORD);
  await page.getByRole('button', { name: '登录' }).click();
  await page.waitForURL('**/private/dashboard');
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

describe('importing files on the knowledge page', () => {
  it('stores a dropped .docx, .pdf and GBK .txt and refuses the broken file, the others unharmed', async (t) => {
    if (!hasKnowledge) return t.skip('the server has no knowledge base yet');
    // A document that takes the Word file's name.
    const taken = await api(page, '/kn/add', { name: 'manual', description: '', content: { txtcontent: '旧版手册', txtjsonb: '', datasize: 12 } });
    assert.equal(taken.status, 0, JSON.stringify(taken));

    await page.goto(server.base + '/private/knowledgebase');
    await page.getByRole('cell', { name: /manual/ }).waitFor();
    await dropFiles(page, page.getByTestId('kn-page'), ['manual.docx', 'rules.pdf', 'notice-gbk.txt', 'archive-renamed.docx']);

    const drawer = page.locator('.ant-drawer-content').filter({ hasText: '导入文件' });
    const item = (file) => drawer.locator(`[data-testid="import-item"][data-file="${file}"]`);
    await drawer.getByText('每篇文档最多 48.00 MB').waitFor();
    for (const f of ['rules.pdf', 'notice-gbk.txt']) await item(f).and(page.locator('[data-phase="ready"]')).waitFor({ timeout: 30000 });
    await item('archive-renamed.docx').and(page.locator('[data-phase="refused"]')).waitFor();
    assert.match(await item('archive-renamed.docx').innerText(), /这是一个压缩包,不是 Word 文档/);

    // The preview shows the decoded text, and the description comes from the file.
    assert.match(await item('notice-gbk.txt').locator('.import-preview').innerText(), /^关于春节放假的通知\n各部门:/);
    assert.equal(await item('rules.pdf').getByLabel('rules.pdf 的说明').inputValue(), '考勤制度(PDF)');

    // The clash gets the message a typed name gets, and a free name one click away.
    await item('manual.docx').getByText('知识库名称已经存在').waitFor({ timeout: 30000 });
    const importButton = drawer.getByRole('button', { name: /导入 3 篇/ });
    assert.ok(await importButton.isDisabled());
    await item('manual.docx').getByRole('button', { name: '改用「manual(2)」' }).click();
    await item('manual.docx').getByText('知识库名称已经存在').waitFor({ state: 'detached' });
    await page.screenshot({ path: shotPath('import-review-desktop') });

    await importButton.click();
    const summary = drawer.getByTestId('import-summary');
    await summary.waitFor({ timeout: 60000 });
    assert.match(await summary.innerText(), /已导入 3 篇,未导入 1 个文件[\s\S]*archive-renamed\.docx:这是一个压缩包/);
    await page.screenshot({ path: shotPath('import-summary-desktop') });

    const list = (await api(page, '/kn/list', {})).data;
    const byName = Object.fromEntries(list.map((k) => [k.name, k]));
    const want = {
      'manual(2)': {
        description: '员工考勤管理制度',
        text: ['第一章 总则', RULE1, RULE2, '请假须提前一天申请', '病假须附医院证明', '假别', '天数', '年假', '五天'].join('\n'),
      },
      rules: {
        description: '考勤制度(PDF)',
        text: ['员工考勤管理制度', RULE1, RULE2, 'Working hours are recorded by the information system at the gate.', '第三条 本制度自发布之日起施行。'].join('\n'),
      },
      'notice-gbk': { description: '', text: '关于春节放假的通知\n各部门:\n根据国家规定,春节放假七天,请各部门做好值班安排。' },
    };
    assert.deepEqual(Object.keys(byName).sort(), ['manual', ...Object.keys(want)].sort());
    for (const [name, w] of Object.entries(want)) {
      const doc = (await api(page, '/kn/detail', { id: byName[name].id })).data;
      assert.equal(doc.description, w.description, name);
      assert.equal(doc.content.txtcontent, w.text, name);
      assert.equal(doc.content.datasize, Buffer.byteLength(w.text), name);
    }

    await drawer.getByRole('button', { name: '完成' }).click();
    await page.getByRole('cell', { name: /notice-gbk/ }).waitFor();
    assert.deepEqual(problems, []);
  });

  it('reads a PDF whose Chinese font is only named, loading the CMaps the page ships', async (t) => {
    if (!hasKnowledge) return t.skip('the server has no knowledge base yet');
    await page.getByRole('button', { name: '导入文件' }).click();
    const drawer = page.locator('.ant-drawer-content').filter({ hasText: '导入文件' });
    await drawer.getByLabel('选择要导入的文件').setInputFiles(path.join(FIXTURES, 'song-unembedded.pdf'));
    const item = drawer.locator('[data-testid="import-item"][data-file="song-unembedded.pdf"]');
    await item.and(page.locator('[data-phase="ready"]')).waitFor({ timeout: 30000 });
    assert.equal(await item.locator('.import-preview').innerText(), '报销须附发票原件,财务部每周三受理。');
    await drawer.getByRole('button', { name: '取消' }).click();
    assert.deepEqual(problems, []);
  });
});
