// Access by document type through the page, with sign-in on: an administrator creates a
// user granted one type; that user, signed in in a second browser, sees only that type's
// entries in the wiki list and in a chat answer's sources, and no administration screen;
// a page links only the pages the user may open; a report about a topic only other types
// cover is refused for the user, not made from what the user may read.
import { startServer, openBrowser, shot, test, run, assert, assertEqual, signIn as signInAs, openScreen } from './harness.mjs';
import { summaryPage, entityPage, writeSummary, writeEntity, chatRule } from './fixtures.mjs';

const ADMIN_PW = 'adm1n-secret';
const ADMIN_SCREENS = ['accounts', 'doctypes', 'backends', 'reports', 'ocr', 'websearch', 'activity', 'ingest', 'staging',
                       'metrics', 'health', 'enrich'];
const srv = await startServer({
  env: { KB_AUTH: '1', KB_ADMIN_PASSWORD: ADMIN_PW, KB_ADMIN_USER: 'boss' },
  script: { rules: [chatRule('GAMMA7', { content: '門禁卡須每年換發。' }),
    { path: '/v1/chat/completions', contains: ['可用的工具:'],
      replies: [{ content: JSON.stringify({ tool: 'build_report', args: { topic: '門禁系統 辨識速度 比較', title: '門禁系統比較報告' } }) }] },
    { path: '/v1/chat/completions', contains: ['"sections"'],
      replies: [{ content: JSON.stringify({ summary: '摘要', sections: [{ heading: '比較', body: '內文' }] }) }] },
    { path: '/v1/chat/completions', contains: ['資料表的欄位名稱'], replies: [{ content: '{}' }] },
    { path: '/v1/chat/completions', contains: ['把每一項翻成'], replies: [{ content: '[]' }] }] },
  prepare(ws) {
    writeSummary(ws, 'door_rules', summaryPage({ title: '門禁管理辦法', source: 'door_rules.pdf', docType: '法規', lang: 'zh',
      body: '門禁卡須每年換發,門禁紀錄保存三年。', entities: ['Door_card', 'Badge_office'] }));
    writeSummary(ws, 'door_study', summaryPage({ title: '門禁系統研究', source: 'door_study.pdf', docType: '研究論文', lang: 'zh',
      body: '本研究比較三種門禁系統的門禁辨識速度。', entities: ['Door_card'] }));
    // Linked from both types: the user granted one of them may not open it.
    writeEntity(ws, 'Door_card', entityPage({ name: 'Door card', backlinks: ['door_rules', 'door_study'] }));
    writeEntity(ws, 'Badge_office', entityPage({ name: 'Badge office', backlinks: ['door_rules'] }));
  },
});
const admin = await openBrowser();
const page = await admin.page();

const signIn = (p, user, password) => signInAs(p, srv.base, user, password);

async function wikiTitles(p) {
  await p.click('.nav-link[data-screen=wiki]');
  await p.waitForSelector('.win-row');
  return (await p.$$eval('.win-row .win-title', (r) => r.map((x) => x.textContent))).sort();
}

async function sourcesOfAnswer(p) {
  await p.click('.nav-link[data-screen=chat]');
  await p.fill('#chat-input', '門禁 GAMMA7 的規定?');
  await p.press('#chat-input', 'Enter');
  await p.waitForSelector('.msg.assistant .sources-box', { timeout: 20000 });
  return (await p.$$eval('.msg.assistant .sources a.source-link', (a) => a.map((x) => x.textContent))).sort();
}

test('the administrator sees both entries and creates a user granted one document type', async () => {
  await signIn(page, 'boss', ADMIN_PW);
  assertEqual(await wikiTitles(page), ['門禁管理辦法', '門禁系統研究']);
  assertEqual(await sourcesOfAnswer(page), ['門禁管理辦法', '門禁系統研究'], 'unrestricted: both entries are sources');
  await openScreen(page, 'accounts');
  await page.fill('#new-user', 'reader');
  await page.fill('#new-pw', 'reader-pass-1');
  await page.uncheck('#new-grant-all');
  await page.check('.new-user input[value="dt:4"]');
  await page.click('.new-user button[type=submit]');
  await page.waitForSelector('tr[data-user=reader]');
  assertEqual((await page.textContent('tr[data-user=reader] .grants')).trim(), '法規');
  assertEqual(admin.problems, []);
});

test('the user sees only the granted type in the wiki list and the chat sources, and no administration screen', async () => {
  const other = await openBrowser();
  try {
    const p = await other.page();
    await signIn(p, 'reader', 'reader-pass-1');
    const nav = await p.$$eval('.nav-link', (a) => a.map((x) => x.dataset.screen));
    assert(nav.includes('wiki') && nav.includes('chat'), `user screens: ${nav}`);
    assertEqual(nav.filter((s) => ADMIN_SCREENS.includes(s)), [], 'no administration screen in the menu');
    assertEqual(await wikiTitles(p), ['門禁管理辦法']);
    await shot(p, 'access-user-wiki-zh');
    assertEqual(await sourcesOfAnswer(p), ['門禁管理辦法'], 'only the granted entry is a source');
    await shot(p, 'access-user-chat-zh');
    await p.goto(srv.base + '/#/doctypes');
    await p.waitForSelector('.chat');
    assert(/#\/chat$/.test(p.url()), 'an administration screen falls back to the chat');
    await p.goto(srv.base + '/#/wiki/page?f=door_rules.md');
    await p.waitForSelector('.wiki-page h1');
    assertEqual(await p.$$('.maint-bar'), [], 'no maintenance bar on a page');
    await p.goto(srv.base + '/#/wiki/page?f=door_study.md');
    await p.waitForSelector('.wiki-page .error-line');
    assertEqual(other.problems.filter((x) => !/status of 40[34]/.test(x)), [], 'only the refused page asked for above');

    // The granted entry's page: the entity also linked from the other type is named, not linked.
    await p.goto(srv.base + '/#/wiki/page?f=door_rules.md');
    await p.waitForSelector('.wiki-page h1');
    const links = await p.$$eval('.wiki-page a[href*="wiki/node"]', (a) => a.map((x) => [x.textContent, x.getAttribute('href')]));
    assertEqual([...new Set(links.map(([text]) => text))], ['Badge office'], `links to nodes: ${JSON.stringify(links)}`);
    const text = await p.textContent('.wiki-page');
    assert(text.includes('Door card') && !text.includes('Door_card') && !text.includes('Badge_office'), 'names, not slugs');
    for (const [, href] of links) {
      await p.goto(srv.base + '/' + href);
      await p.waitForSelector('.wiki-page h1');
      assertEqual(await p.$$('.wiki-page .error-line'), [], `${href} opens`);
    }
    await shot(p, 'access-user-page-zh');

    // A report on what only the other type covers: refused, not made of the granted entry.
    await p.click('.nav-link[data-screen=chat]');
    await p.click('.conv-head button');
    await p.fill('#chat-input', '請把門禁系統辨識速度的比較整理成一份報告');
    await p.press('#chat-input', 'Enter');
    await p.waitForFunction(() => document.querySelector('#chat-stop').hidden &&
      /你可讀取的條目裡沒有/.test(document.querySelector('.messages').textContent), null, { timeout: 20000 });
    assertEqual(await p.$$('.msg.assistant .card .checks'), [], 'no entry offered');
    assertEqual(await p.$$('.msg.assistant a[href^="/api/report/file"]'), [], 'no report made');
    await shot(p, 'access-user-report-zh');
  } finally {
    await other.close();
  }
});

test('the administrator asking for the same report is offered the entry that covers it', async () => {
  await page.click('.nav-link[data-screen=chat]');
  await page.click('.conv-head button');
  await page.fill('#chat-input', '請把門禁系統辨識速度的比較整理成一份報告');
  await page.press('#chat-input', 'Enter');
  await page.waitForSelector('.msg.assistant .card .checks', { timeout: 20000 });
  const offered = await page.$$eval('.msg.assistant .card .checks label', (l) => l.map((x) => x.textContent));
  assertEqual(offered[0], '門禁系統研究');
  assertEqual(admin.problems, []);
});

await run().finally(async () => { await admin.close(); srv.stop(); });
