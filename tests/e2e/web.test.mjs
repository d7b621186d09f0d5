// Browser tests of the front end against the real server: Debian's Chromium driven by
// playwright-core, a generated embedding model, and the fake LLM provider. Screenshots of every
// page at desktop and phone width go to $TIDEWELL_E2E_SHOTS (default: beside the binary).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { ADMIN_PASSWORD, VIEWPORTS, hasRoute, launch, shotPath, startFakeProvider, startServer, watch as watchProblems } from './harness.mjs';

let server;
let fake;
let browser;
let page;
let routes = {};
const problems = []; // console errors and warnings, uncaught page errors
const watch = (p, label) => watchProblems(p, label, problems);

async function login(p, password = ADMIN_PASSWORD) {
  await p.goto(server.base + '/login');
  await p.getByLabel('用户名').fill('admin');
  await p.getByLabel('密码').fill(password);
  await p.getByRole('button', { name: '登录' }).click();
}

async function toast(p, text) {
  await p.locator('.ant-message').getByText(text).first().waitFor({ timeout: 15000 });
}

async function cutWords(p) {
  const box = p.getByTestId('cut-words');
  await box.waitFor();
  await p.waitForTimeout(300);
  return box.locator('.cut-word').allTextContents();
}

before(async () => {
  server = await startServer();
  fake = await startFakeProvider();
  browser = await launch();
  const ctx = await browser.newContext({ viewport: VIEWPORTS.desktop, locale: 'zh-CN' });
  page = await ctx.newPage();
  await watch(page, 'desktop');
  for (const r of ['/kn/list', '/ds/detail', '/da/data', '/chat/qa']) routes[r] = await hasRoute(server.base, r);
});

after(async () => {
  await browser?.close();
  fake?.stop();
  await server?.stop();
});

describe('the front end against the server', () => {
  it('serves the embedded files and the entry page for client routes', async () => {
    for (const [path, type] of [
      ['/robots.txt', 'text/plain'],
      ['/favicon.ico', 'image/x-icon'],
      ['/manifest.json', 'application/json'],
      ['/private/nlp/word', 'text/html'],
    ]) {
      const r = await fetch(server.base + path);
      assert.equal(r.status, 200, path);
      assert.ok((r.headers.get('content-type') || '').startsWith(type), `${path}: ${r.headers.get('content-type')}`);
    }
    const html = await (await fetch(server.base + '/')).text();
    const scripts = [...html.matchAll(/(?:src|href)="(\/static\/[^"]+)"/g)].map((m) => m[1]);
    assert.ok(scripts.some((s) => s.startsWith('/static/js/')) && scripts.some((s) => s.startsWith('/static/css/')));
    for (const s of scripts) assert.equal((await fetch(server.base + s)).status, 200, s);
  });

  it('answers pages and files with the security headers; folders do not list their files', async () => {
    const page0 = await page.goto(server.base + '/');
    const headers = await page0.allHeaders();
    const csp = headers['content-security-policy'] || '';
    assert.match(csp, /script-src 'self';/);
    assert.match(csp, /frame-ancestors 'none'/);
    assert.ok(!/unsafe-eval/.test(csp), csp);
    assert.equal(headers['x-content-type-options'], 'nosniff');
    assert.equal(headers['x-frame-options'], 'DENY');
    assert.equal(headers['referrer-policy'], 'same-origin');
    // The entry page has no inline script for the policy to refuse.
    const html = await (await fetch(server.base + '/')).text();
    assert.ok(![...html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].some((m) => m[1].trim() !== ''), html);
    for (const folder of ['/static/js/', '/static/css/', '/static/img/', '/static/']) {
      const r = await fetch(server.base + folder, { redirect: 'manual' });
      assert.equal(r.status, 404, folder);
      assert.ok(!(await r.text()).includes('<a href'), folder);
    }
    await page.waitForLoadState('networkidle');
    assert.deepEqual(problems, []);
  });

  it('logs in: a wrong password is refused with the server message, the right one opens the dashboard', async () => {
    await login(page, 'not-the-password');
    await page.getByRole('alert').getByText('密码错误').waitFor();
    await login(page);
    await page.waitForURL('**/private/dashboard');
    await page.getByText('知识库文档').waitFor();
    // The side menu comes from the user's menu entries.
    for (const title of ['首页', '知识库', '自定义分词', '自定义停用词', 'AI设置', '首页定义', '关于']) {
      await page.locator('.ant-menu').getByText(title, { exact: true }).waitFor();
    }
  });

  it('sends a user whose login is lost to the login page and back afterwards', async () => {
    await page.evaluate(() => localStorage.setItem('tidewell.token', 'a.b.c'));
    await page.goto(server.base + '/private/nlp/stopword');
    await page.waitForURL(/\/login\?redirect=%2Fprivate%2Fnlp%2Fstopword/);
    await page.getByText('登录已过期,请重新登录').waitFor();
    await page.getByLabel('用户名').fill('admin');
    await page.getByLabel('密码').fill(ADMIN_PASSWORD);
    await page.getByRole('button', { name: '登录' }).click();
    await page.waitForURL('**/private/nlp/stopword');
  });

  it('adds a custom word, sees the cut preview change, and deletes it', async () => {
    await page.goto(server.base + '/private/nlp/word');
    const input = page.getByLabel('预览文本');
    await input.fill('潮汐井知识库上线了');
    await page.getByRole('button', { name: '切分' }).click();
    await page.waitForTimeout(500);
    const before = await cutWords(page);
    assert.ok(!before.includes('潮汐井'), `already one word: ${before}`);

    await page.getByRole('button', { name: '新增自定义词' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('自定义词').fill('潮汐井');
    await dialog.getByLabel('词频').fill('100000');
    await dialog.getByRole('button', { name: '保存' }).click();
    await toast(page, '已添加');
    await page.getByRole('cell', { name: '潮汐井' }).waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=cut-words] .cut-word')].some((e) => e.textContent === '潮汐井'));
    assert.ok(await page.locator('[data-testid=cut-words] .cut-word.hit', { hasText: '潮汐井' }).count());

    // The name check runs as the user types.
    await page.getByRole('button', { name: '新增自定义词' }).click();
    await dialog.getByLabel('自定义词').fill('潮汐井');
    await dialog.getByText('自定义分词已存在').waitFor();
    await dialog.getByRole('button', { name: '取消' }).click();

    await page.getByRole('row', { name: /潮汐井/ }).getByRole('button', { name: '删除' }).click();
    await page.locator('.ant-popconfirm').getByRole('button', { name: '删除' }).click();
    await toast(page, '已删除');
    await page.waitForFunction(() => ![...document.querySelectorAll('[data-testid=cut-words] .cut-word')].some((e) => e.textContent === '潮汐井'));
  });

  it('adds stop words, marks them in the preview, and deletes them together', async () => {
    await page.goto(server.base + '/private/nlp/stopword');
    await page.getByLabel('预览文本').fill('溪岚知识库上线了');
    await page.getByRole('button', { name: '切分' }).click();
    for (const w of ['上线', '知识库']) {
      await page.getByRole('button', { name: '新增停用词' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByLabel('停用词').fill(w);
      await dialog.getByRole('button', { name: '保存' }).click();
      await toast(page, '已添加');
      await page.getByRole('cell', { name: w, exact: true }).waitFor();
    }
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=cut-words] .cut-word.stop')].some((e) => e.textContent === '上线'));
    await page.getByRole('checkbox', { name: 'Select all' }).check();
    await page.getByRole('button', { name: /批量删除/ }).click();
    await page.locator('.ant-popconfirm').getByRole('button', { name: '删除' }).click();
    await toast(page, '已删除 2 条');
    await page.getByText('还没有停用词').waitFor();
  });

  it('saves the landing page texts, which the start page then shows', async () => {
    await page.goto(server.base + '/private/options/landingPageSetup');
    await page.getByLabel('系统名称').fill('潮汐井制度问答');
    await page.getByLabel('介绍语').fill('公司制度,一问便知');
    await page.getByRole('button', { name: '保存' }).click();
    await toast(page, '首页设置已保存');
    await page.goto(server.base + '/');
    await page.getByRole('heading', { name: '潮汐井制度问答' }).waitFor();
    await page.getByText('公司制度,一问便知').waitFor();
  });

  it('saves the AI settings and shows the key masked', async (t) => {
    if (!routes['/ds/detail']) return t.skip('the server has no provider settings yet');
    await page.goto(server.base + '/private/options/aisetup');
    await page.getByLabel('服务地址').fill(fake ? fake.url : 'http://127.0.0.1:9');
    await page.getByLabel('API Key').fill('sk-e2e-test-key-7788');
    await page.getByLabel('温度').fill('0.3');
    await page.getByRole('button', { name: '保存设置' }).click();
    await toast(page, 'AI 设置已保存');
    await page.reload();
    const key = await page.getByLabel('API Key').inputValue();
    assert.ok(key.endsWith('7788') && !key.includes('sk-e2e-test'), `key shown as ${key}`);
    assert.equal(await page.getByLabel('温度').inputValue(), '0.3');
  });

  it('adds a document to the knowledge base', async (t) => {
    if (!routes['/kn/list']) return t.skip('the server has no knowledge base yet');
    await page.goto(server.base + '/private/knowledgebase');
    await page.getByRole('button', { name: '新增文档' }).click();
    const drawer = page.locator('.ant-drawer-content');
    await drawer.getByLabel('名称').fill('考勤管理制度');
    await drawer.getByLabel('说明').fill('请假与加班');
    const text = '第一条 员工请假需提前一天在系统中提交申请,由部门负责人审批。\n\n第二条 病假需提供医院证明。\n\n第三条 加班需经部门负责人同意,可调休。';
    await drawer.getByLabel('正文').fill(text);
    await drawer.getByText(`${[...text].length} 字`).waitFor();
    await drawer.getByRole('button', { name: '保存' }).click();
    await toast(page, '文档已加入知识库');
    await page.getByRole('cell', { name: /考勤管理制度/ }).waitFor();

    // The name check refuses a taken name as the user types.
    await page.getByRole('button', { name: '新增文档' }).click();
    await drawer.getByLabel('名称').fill('考勤管理制度');
    await drawer.getByText('知识库名称已经存在').waitFor();
    await drawer.getByRole('button', { name: '取消' }).click();
  });

  it('streams an answer into the start page piece by piece, keeps the conversation, copies and stops', async (t) => {
    if (!routes['/chat/qa'] || !fake || !routes['/ds/detail']) return t.skip('the server has no question answering yet');
    const pieces = ['根据', '《考勤管理制度》', ',请假需', '**提前一天**', '提交申请', ',由部门负责人审批。'];
    await fake.behave({ pieces, delay: 0.25 });
    const bodies = [];
    page.on('request', (r) => r.url().endsWith('/api/v1/chat/qa') && bodies.push(JSON.parse(r.postData() || '{}')));
    await page.goto(server.base + '/');
    await page.getByLabel('问题').fill('请假需要提前多久?');
    await page.keyboard.press('Enter');
    const answer = page.locator('.bot-bubble .answer').last();
    const seen = new Set();
    const end = Date.now() + 20000;
    while (Date.now() < end) {
      const txt = (await answer.count()) ? await answer.innerText() : '';
      if (txt) seen.add(txt);
      if (txt.includes('由部门负责人审批')) break;
      await page.waitForTimeout(60);
    }
    assert.ok(seen.size >= 3, `the answer arrived in ${seen.size} steps`);
    await page.locator('.bot-bubble[data-state=done]').waitFor();
    assert.equal(await answer.locator('strong').innerText(), '提前一天'); // rendered as markdown
    await page.screenshot({ path: shotPath('start-answer-desktop') });

    await page.getByRole('button', { name: '复制回答' }).last().click();
    await toast(page, '已复制回答');

    // The next question carries the conversation as its history.
    await fake.behave({ pieces: ['好的', '。'], delay: 0.05 });
    await page.getByLabel('问题').fill('病假呢?');
    await page.getByRole('button', { name: '发送' }).click();
    await page.locator('.bot-bubble[data-state=done]').nth(1).waitFor();
    assert.deepEqual(bodies[1].history, [
      { role: 'user', content: '请假需要提前多久?' },
      { role: 'assistant', content: pieces.join('') },
    ]);

    // Stop ends a slow answer where it is.
    await fake.behave({ pieces: ['一', '二', '三', '四', '五', '六'], delay: 1 });
    await page.getByLabel('问题').fill('慢一点回答');
    await page.keyboard.press('Enter');
    await page.locator('.bot-bubble .answer').nth(2).waitFor();
    await page.getByRole('button', { name: '停止' }).click();
    await page.getByText('已停止生成').waitFor();

    // A provider error is explained in the page.
    await fake.behave({ status: 402 });
    await page.getByLabel('问题').fill('余额');
    await page.keyboard.press('Enter');
    await page.getByText('deepseek余额不足').waitFor();
    await fake.behave({});
  });

  it('shows the dashboard figures and the chart', async (t) => {
    if (!routes['/da/data']) return t.skip('the server has no dashboard yet');
    await page.goto(server.base + '/private/dashboard');
    const docs = page.locator('.stat-card').first();
    await docs.getByText(routes['/kn/list'] ? '1' : '0', { exact: true }).waitFor();
    await page.getByTestId('chat-chart').locator('canvas').waitFor();
    for (const unit of ['按周', '按月', '按年', '按日']) await page.getByText(unit, { exact: true }).click();
  });

  it('takes screenshots of every page at desktop and phone width, reloads client routes, logs nothing', async () => {
    const paths = [
      ['start', '/'],
      ['dashboard', '/private/dashboard'],
      ['knowledgebase', '/private/knowledgebase'],
      ['hittest', '/private/hittest'],
      ['words', '/private/nlp/word'],
      ['stopwords', '/private/nlp/stopword'],
      ['aisetup', '/private/options/aisetup'],
      ['landing', '/private/options/landingPageSetup'],
      ['about', '/private/my/about'],
      ['profile', '/private/my/profile'],
      ['notfound', '/no/such/page'],
    ];
    const token = await page.evaluate(() => localStorage.getItem('tidewell.token'));
    for (const [vpName, vp] of Object.entries(VIEWPORTS)) {
      const ctx = await browser.newContext({ viewport: { width: vp.width, height: vp.height }, isMobile: vp.isMobile, hasTouch: vp.hasTouch, deviceScaleFactor: vp.deviceScaleFactor, locale: 'zh-CN' });
      const p = await ctx.newPage();
      await watch(p, vpName);
      await p.goto(server.base + '/login');
      await p.getByLabel('用户名').waitFor();
      await p.screenshot({ path: shotPath(`login-${vpName}`) });
      await p.evaluate((t) => localStorage.setItem('tidewell.token', t), token);
      for (const [name, path] of paths) {
        await p.goto(server.base + path); // a fresh load of each client route
        await p.waitForLoadState('networkidle');
        await p.waitForFunction(() => !document.querySelector('.page-spin, .ant-skeleton, .ant-spin-spinning'), null, { timeout: 30000 });
        await p.waitForTimeout(300);
        assert.equal(await p.locator('.ant-result-403').count(), 0, `${path} refused`);
        await p.screenshot({ path: shotPath(`${name}-${vpName}`), fullPage: true });
      }
      await ctx.close();
    }
    assert.deepEqual(problems, []);
  });

  it('changes the password; the old one is refused and the new one logs in', async () => {
    await page.goto(server.base + '/private/my/profile?tab=password');
    await page.getByLabel('当前密码').fill(ADMIN_PASSWORD);
    await page.getByLabel('新密码', { exact: true }).fill('N3w-Pass-e2e');
    await page.getByLabel('确认新密码').fill('N3w-Pass-e2e');
    await page.getByRole('button', { name: '修改密码' }).click();
    await page.waitForURL(/\/login\?changed=1/);
    await page.getByText('密码已修改,请用新密码重新登录').waitFor();
    await login(page);
    await page.getByRole('alert').getByText('密码错误').waitFor();
    await login(page, 'N3w-Pass-e2e');
    await page.waitForURL('**/private/**');
  });
});
