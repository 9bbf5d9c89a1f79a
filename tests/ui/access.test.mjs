// Access by document type through the page, with sign-in on: an administrator creates a
// user granted one type; that user, signed in in a second browser, sees only that type's
// entries in the wiki list and in a chat answer's sources, and no administration screen.
import { startServer, openBrowser, shot, test, run, assert, assertEqual } from './harness.mjs';
import { summaryPage, writeSummary, chatRule } from './fixtures.mjs';

const ADMIN_PW = 'adm1n-secret';
const ADMIN_SCREENS = ['accounts', 'doctypes', 'backends', 'reports', 'ocr', 'websearch', 'activity', 'ingest', 'staging',
                       'metrics', 'health', 'enrich'];
const srv = await startServer({
  env: { KB_AUTH: '1', KB_ADMIN_PASSWORD: ADMIN_PW, KB_ADMIN_USER: 'boss' },
  script: { rules: [chatRule('GAMMA7', { content: '門禁卡須每年換發。' })] },
  prepare(ws) {
    writeSummary(ws, 'door_rules', summaryPage({ title: '門禁管理辦法', source: 'door_rules.pdf', docType: '法規', lang: 'zh',
      body: '門禁卡須每年換發,門禁紀錄保存三年。' }));
    writeSummary(ws, 'door_study', summaryPage({ title: '門禁系統研究', source: 'door_study.pdf', docType: '研究論文', lang: 'zh',
      body: '本研究比較三種門禁系統的門禁辨識速度。' }));
  },
});
const admin = await openBrowser();
const page = await admin.page();

async function signIn(p, user, password) {
  await p.goto(srv.base + '/');
  await p.waitForURL('**/login**');
  await p.fill('#username', user);
  await p.fill('#password', password);
  await p.click('#submit');
  await p.waitForSelector('.nav-link');
}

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
  await page.click('.nav-link[data-screen=accounts]');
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
  } finally {
    await other.close();
  }
});

await run().finally(async () => { await admin.close(); srv.stop(); });
