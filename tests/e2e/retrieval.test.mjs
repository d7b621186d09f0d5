// Browser tests of what retrieval shows: the retrieval settings panel, the sources under an answer
// with the section drawer, and the retrieval test page, against the real server with a document
// about leave and the fake LLM provider. Screenshots go where web.test.mjs puts its own.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { ADMIN_PASSWORD, VIEWPORTS, hasRoute, launch, shotPath, startFakeProvider, startServer, watch } from './harness.mjs';

let server;
let fake;
let browser;
let page;
const routes = {};
const problems = [];

// Paragraphs long enough that the splitter keeps them apart; each is about one kind of leave.
const POLICY = [
  '第一条 年假:员工工作满一年后每年享有带薪年假五天,工作满十年的每年享有带薪年假十天。年假应当提前一周在系统中提出申请,经部门负责人审批后方可休假,未休完的年假可以顺延到次年三月底,逾期作废。',
  '第二条 病假:员工因病不能上班的,应当在当天上午十点前告知部门负责人,并在返岗后三日内提交医院出具的病假证明。病假期间按照本人工资的百分之八十发放,连续病假超过三十天的按照国家规定办理。',
  '第三条 事假:事假须提前一天在系统中提出申请,事假期间不发放工资。全年事假累计不得超过十五天,超过部分按旷工处理,部门负责人可以根据工作安排决定是否批准事假申请。',
  '第四条 加班:加班须经部门负责人书面同意,工作日加班可以安排调休,休息日加班优先安排补休,法定节假日加班按照本人日工资的三倍支付加班工资,调休须在三个月内使用完毕。',
  '第五条 出差:出差前须填写出差申请单并经审批,出差补贴按照每天一百元的标准发放,住宿费凭正规发票在标准以内实报实销,出差结束后十个工作日内完成报销手续。',
].join('\n\n');

// A JSON API call from inside the page, with the token of the logged-in user.
async function api(p, path, body) {
  return p.evaluate(
    async ([path, body]) => {
      const r = await fetch('/api/v1' + path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', XClientType: 'lumaweb', Authorization: 'Bearer ' + localStorage.getItem('tidewell.token') },
        body: JSON.stringify(body),
      });
      return r.json();
    },
    [path, body],
  );
}

async function toast(p, text) {
  await p.locator('.ant-message').getByText(text).first().waitFor({ timeout: 15000 });
}

// The messages under the form field with that label.
const errorsUnder = (scope, label) =>
  scope.locator('.ant-form-item').filter({ has: scope.page().locator(`[aria-label="${label}"]`) }).locator('.ant-form-item-explain-error');
// Picks a retrieval mode by its button (the radio input itself is hidden under it).
const chooseMode = (scope, label) => scope.locator('label.ant-radio-button-wrapper', { hasText: label }).click();

before(async () => {
  server = await startServer();
  fake = await startFakeProvider();
  browser = await launch();
  const ctx = await browser.newContext({ viewport: VIEWPORTS.desktop, locale: 'zh-CN' });
  page = await ctx.newPage();
  await watch(page, 'desktop', problems);
  for (const r of ['/rs/detail', '/kn/hittest', '/chat/source']) routes[r] = await hasRoute(server.base, r);

  await page.goto(server.base + '/login');
  await page.getByLabel('用户名').fill('admin');
  await page.getByLabel('密码').fill(ADMIN_PASSWORD);
  await page.getByRole('button', { name: '登录' }).click();
  await page.waitForURL('**/private/dashboard');
  // The provider and the document, through the API: the pages that make them have tests of their own.
  if (fake) {
    const ds = (await api(page, '/ds/detail', {})).data;
    const saved = await api(page, '/ds/modify', { ...ds, url: fake.url, apikey: 'sk-e2e-retrieval-0001' });
    assert.equal(saved.status, 0, JSON.stringify(saved));
  }
  const added = await api(page, '/kn/add', {
    name: '考勤管理制度',
    description: '各类假期与加班出差',
    content: { txtcontent: POLICY, txtjsonb: '', datasize: Buffer.byteLength(POLICY) },
  });
  assert.equal(added.status, 0, JSON.stringify(added));
});

after(async () => {
  await browser?.close();
  fake?.stop();
  await server?.stop();
});

describe('retrieval in the browser', () => {
  it('the settings panel shows the server field messages of bad values, stores nothing then, and saves good ones', async (t) => {
    if (!routes['/rs/detail']) return t.skip('the server has no retrieval settings yet');
    await page.goto(server.base + '/private/options/aisetup');
    const panel = page.getByTestId('retrieval-settings');
    await panel.getByLabel('最低相关度').waitFor();
    const before = await api(page, '/rs/detail', {});
    assert.equal(await panel.getByLabel('未找到时的回答').inputValue(), before.data.noanswer);

    await panel.getByLabel('最低相关度').fill('1.5');
    await panel.getByLabel('未找到时的回答').fill('   ');
    await panel.getByLabel('带上的对话轮数').fill('21');
    await panel.getByRole('button', { name: '保存检索设置' }).click();
    for (const label of ['最低相关度', '未找到时的回答', '带上的对话轮数']) {
      await errorsUnder(panel, label).first().waitFor();
      assert.notEqual((await errorsUnder(panel, label).first().innerText()).trim(), '', label);
    }
    assert.deepEqual((await api(page, '/rs/detail', {})).data, before.data);

    await chooseMode(panel, '混合检索');
    await panel.getByLabel('最低相关度').fill('0');
    await panel.getByLabel('未找到时的回答').fill('没有找到相关制度,请换个问法。');
    await panel.getByLabel('带上的对话轮数').fill('3');
    await panel.getByRole('button', { name: '保存检索设置' }).click();
    await toast(page, '检索设置已保存');
    await page.screenshot({ path: shotPath('retrieval-settings-desktop'), fullPage: true });

    await page.reload();
    await panel.getByLabel('带上的对话轮数').waitFor();
    assert.equal(await panel.getByLabel('带上的对话轮数').inputValue(), '3');
    assert.equal(await panel.getByLabel('未找到时的回答').inputValue(), '没有找到相关制度,请换个问法。');
    assert.ok(await panel.getByRole('radio', { name: '混合检索(关键词 + 向量)' }).isChecked());
    const after = (await api(page, '/rs/detail', {})).data;
    assert.deepEqual([after.mode, after.minrelevance, after.historyturns], ['hybrid', 0, 3]);

    // Someone else saved meanwhile: the page's stamp is stale, it says so and shows their values.
    assert.equal((await api(page, '/rs/modify', { ...after, historyturns: 5 })).status, 0);
    await panel.getByLabel('带上的对话轮数').fill('4');
    await panel.getByRole('button', { name: '保存检索设置' }).click();
    await toast(page, '检索设置已被其他用户修改,已重新加载');
    await page.waitForFunction(() => document.querySelector('[aria-label="带上的对话轮数"]')?.value === '5');
    assert.equal((await api(page, '/rs/detail', {})).data.historyturns, 5);
  });

  it('lists the sources under an answer and opens a section with its neighbours, matched words marked', async (t) => {
    if (!routes['/chat/source'] || !fake) return t.skip('the server names no sources yet');
    await api(page, '/rs/modify', { ...(await api(page, '/rs/detail', {})).data, mode: 'hybrid' });
    await fake.behave({ pieces: ['病假需在返岗后三日内', '提交医院出具的病假证明。'], delay: 0.05 });
    const bodies = [];
    page.on('request', (r) => r.url().endsWith('/api/v1/chat/qa') && bodies.push(JSON.parse(r.postData() || '{}')));
    await page.goto(server.base + '/');
    await page.getByLabel('问题').fill('病假需要提交什么证明?');
    await page.keyboard.press('Enter');
    await page.locator('.bot-bubble[data-state=done]').waitFor({ timeout: 20000 });
    assert.equal(bodies[0].sources, true);

    const list = page.getByTestId('sources');
    await list.waitFor();
    const entries = list.locator('.source');
    assert.ok((await entries.count()) >= 1);
    for (const text of await entries.allInnerTexts()) assert.match(text, /考勤管理制度\s*第 \d+ 段/);
    // The section that matched "病假" by keyword is among the sources, with the word shown.
    const sick = entries.filter({ has: page.locator('.source-word', { hasText: '病假' }) }).first();
    await sick.waitFor();
    await page.screenshot({ path: shotPath('sources-desktop') });

    await sick.click();
    const drawer = page.locator('.section-drawer');
    await drawer.locator('.section-block.current').waitFor();
    assert.equal(await drawer.locator('.ant-drawer-title').innerText(), '《考勤管理制度》');
    const current = drawer.locator('.section-block.current');
    assert.match(await current.locator('.section-text').innerText(), /病假证明/);
    assert.ok((await current.locator('mark.hl', { hasText: '病假' }).count()) >= 1);
    // Its neighbours are shown around it, in document order.
    const heads = await drawer.locator('.section-head').allInnerTexts();
    assert.ok(heads.length >= 2, `sections shown: ${heads}`);
    const numbers = heads.map((h) => Number(/第 (\d+) 段/.exec(h)[1]));
    assert.deepEqual(
      numbers,
      [...numbers].sort((a, b) => a - b),
    );
    await page.waitForTimeout(400); // the drawer's slide-in
    await page.screenshot({ path: shotPath('section-drawer-desktop') });
    await drawer.locator('.ant-drawer-close').click();
    await drawer.waitFor({ state: 'hidden' });

    // At phone width the kept conversation shows the same sources, and the drawer fits the screen.
    const kept = await page.evaluate(() => sessionStorage.getItem('tidewell.chat'));
    const { phone } = VIEWPORTS;
    const ctx = await browser.newContext({ viewport: { width: phone.width, height: phone.height }, isMobile: true, hasTouch: true, deviceScaleFactor: phone.deviceScaleFactor, locale: 'zh-CN' });
    const small = await ctx.newPage();
    await watch(small, 'phone', problems);
    await small.addInitScript((v) => sessionStorage.getItem('tidewell.chat') || sessionStorage.setItem('tidewell.chat', v), kept);
    await small.goto(server.base + '/');
    await small.getByTestId('sources').locator('.source').first().click();
    await small.locator('.section-drawer .section-block.current').waitFor();
    await small.waitForTimeout(400);
    const box = await small.locator('.section-drawer').boundingBox();
    assert.ok(box.x >= 0 && box.width <= phone.width, JSON.stringify(box));
    await small.screenshot({ path: shotPath('section-drawer-phone') });

    // A source the server does not know (never given, or given before a restart) is refused to a
    // visitor without a login; the drawer shows the server's message.
    const stale = { hid: 1, name: '考勤管理制度', serialnumber: 4242, score: 1, words: [] };
    await small.evaluate((src) => {
      sessionStorage.setItem('tidewell.chat', JSON.stringify([{ id: 1, question: '旧问题', answer: '旧回答', notices: [], state: 'done', sources: [src] }]));
    }, stale);
    const refused = await small.evaluate(async () => {
      const r = await fetch('/api/v1/chat/source', { method: 'POST', headers: { 'Content-Type': 'application/json', XClientType: 'lumaweb' }, body: JSON.stringify({ hid: 1, serialnumber: 4242 }) });
      return r.json();
    });
    assert.ok(refused.status !== 0 && refused.statusMsg, JSON.stringify(refused));
    await small.reload();
    await small.getByTestId('sources').locator('.source').first().click();
    await small.locator('.section-drawer .ant-alert').getByText(refused.statusMsg).waitFor();
    assert.equal(await small.locator('.section-drawer .section-block').count(), 0);
    await ctx.close();

    // A follow-up sends the conversation as its history.
    await fake.behave({ pieces: ['事假不发工资。'], delay: 0 });
    await page.getByLabel('问题').fill('那事假呢?');
    await page.keyboard.press('Enter');
    await page.locator('.bot-bubble[data-state=done]').nth(1).waitFor();
    assert.deepEqual(bodies[1].history, [
      { role: 'user', content: '病假需要提交什么证明?' },
      { role: 'assistant', content: '病假需在返岗后三日内提交医院出具的病假证明。' },
    ]);
    await fake.behave({});
  });

  it('answers a question nothing clears the minimum relevance for with the fixed text, without sources or the model', async (t) => {
    if (!routes['/rs/detail'] || !fake) return t.skip('the server has no retrieval settings yet');
    const rs = (await api(page, '/rs/detail', {})).data;
    // In hybrid mode a section clears 1 only by holding every word of the question.
    assert.equal((await api(page, '/rs/modify', { ...rs, mode: 'hybrid', minrelevance: 1, noanswer: '没有找到相关制度,请换个问法。' })).status, 0);
    const asked = async () => (await (await fetch(fake.url + '/_fake/requests')).json()).filter((r) => r.path.endsWith('/chat/completions')).length;
    const before = await asked();
    await page.goto(server.base + '/');
    await page.getByRole('button', { name: '清空对话' }).click();
    await page.getByLabel('问题').fill('火星基地的氧气配额是多少?');
    await page.keyboard.press('Enter');
    const bubble = page.locator('.bot-bubble[data-state=done]').last();
    await bubble.waitFor();
    assert.equal(await bubble.locator('.answer').innerText(), '没有找到相关制度,请换个问法。');
    assert.equal(await bubble.locator('.sources').count(), 0);
    assert.equal(await asked(), before);
    const now = (await api(page, '/rs/detail', {})).data;
    assert.equal((await api(page, '/rs/modify', { ...now, minrelevance: 0 })).status, 0);
  });

  it('the retrieval test page shows the question cut and the ranked sections with their scores and marks', async (t) => {
    if (!routes['/kn/hittest']) return t.skip('the server has no retrieval test yet');
    await page.goto(server.base + '/private/dashboard');
    await page.locator('.ant-menu').getByText('检索测试', { exact: true }).click();
    await page.waitForURL('**/private/hittest');
    const tests = [];
    page.on('request', (r) => r.url().endsWith('/api/v1/kn/hittest') && tests.push(JSON.parse(r.postData() || '{}')));

    await page.getByLabel('测试问题').fill('年假可以顺延到什么时候?');
    await chooseMode(page, '混合检索');
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/v1/kn/hittest')),
      page.getByRole('button', { name: '测试' }).click(),
    ]);
    const { data } = await answer.json();
    assert.deepEqual(tests[0], { question: '年假可以顺延到什么时候?', mode: 'hybrid' });
    assert.ok(data.hits.length > 0 && data.hits[0].words.length > 0, JSON.stringify(data));

    // The page shows what the server found: the question's cut, then the hits in its order.
    const cut = page.getByTestId('question-cut');
    await cut.locator('.cut-word').first().waitFor();
    assert.deepEqual(await cut.locator('.cut-word').allInnerTexts(), data.words);
    const cards = page.locator('.hit-card');
    const titles = await cards.locator('.ant-card-head-title').allInnerTexts();
    assert.equal(titles.length, data.hits.length);
    titles.forEach((title, i) => assert.equal(title.replace(/\s+/g, ' '), `#${i + 1}《${data.hits[i].name}》 第 ${data.hits[i].serialnumber + 1} 段`));
    for (const [i, hit] of data.hits.entries()) {
      const card = cards.nth(i);
      for (const [kind, value] of [['score', hit.score], ['vector', hit.vectorscore], ['keyword', hit.keywordscore]]) {
        assert.ok(Math.abs(Number(await card.locator(`[data-score=${kind}]`).innerText()) - value) < 1e-4, `${i} ${kind}`);
      }
      // Marked are the hit's matched words, each place they occur in the section.
      const marks = await card.locator('mark.hl').allInnerTexts();
      const lower = hit.words.map((w) => w.toLowerCase());
      assert.ok(marks.every((m) => lower.includes(m.toLowerCase())), `${i}: ${marks} not in ${hit.words}`);
      assert.equal(marks.length > 0, hit.words.length > 0, `${i}: ${marks}`);
    }
    // The keyword leg found the best hit.
    assert.ok(data.hits[0].keywordscore > 0);
    await page.screenshot({ path: shotPath('hittest-desktop'), fullPage: true });

    await chooseMode(page, '向量检索');
    await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/v1/kn/hittest')), page.getByRole('button', { name: '测试' }).click()]);
    assert.equal(tests[1].mode, 'vector');

    // The keyword leg alone, with more hits than an answer uses: every hit holds a question word.
    await chooseMode(page, '仅关键词');
    await page.locator('.ant-select', { has: page.getByLabel('显示条数') }).click();
    await page.locator('.ant-select-item-option', { hasText: '前 10 条' }).click();
    const [kw] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/v1/kn/hittest')), page.getByRole('button', { name: '测试' }).click()]);
    assert.deepEqual(tests[2], { question: '年假可以顺延到什么时候?', mode: 'keyword', limit: 10 });
    const kwHits = (await kw.json()).data.hits;
    await page.waitForFunction((n) => document.querySelectorAll('.hit-card').length === n, kwHits.length);
    assert.ok(kwHits.length > 0 && kwHits.every((h) => h.keywordscore > 0 && h.words.length > 0), JSON.stringify(kwHits));

    // Text written by whoever adds documents is shown as text: markup in a name or a section
    // neither runs nor becomes an element.
    const hostile = { name: '<img src=x onerror="window.__pwned=1">通知', text: '病假须知 <script>window.__pwned=2</script> <b onclick="window.__pwned=3">病假</b> 证明' };
    const added = await api(page, '/kn/add', {
      name: hostile.name,
      description: '',
      content: { txtcontent: hostile.text, txtjsonb: '', datasize: Buffer.byteLength(hostile.text) },
    });
    assert.equal(added.status, 0, JSON.stringify(added));
    await page.getByLabel('测试问题').fill('病假须知');
    await chooseMode(page, '混合检索');
    await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/v1/kn/hittest')), page.getByRole('button', { name: '测试' }).click()]);
    const card = cards.filter({ hasText: '通知》' }).first();
    await card.waitFor();
    assert.match(await card.locator('.ant-card-head-title').innerText(), /《<img src=x onerror="window.__pwned=1">通知》/);
    assert.match(await card.locator('.section-text').innerText(), /<script>window.__pwned=2<\/script> <b onclick="window.__pwned=3">病假<\/b>/);
    assert.equal(await card.locator('img, script, b[onclick]').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  it('logs no console problem and breaks no content policy on these pages', async () => {
    await page.waitForLoadState('networkidle');
    assert.deepEqual(problems, []);
  });
});
