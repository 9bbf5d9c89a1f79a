// A report asked for in the chat stays reachable from its conversation, with sign-in on:
// the entry-choice card and, once confirmed, its download links are saved with the
// conversation; reopened after a reload, a confirmed card shows links that download, and
// a card left unconfirmed can still be confirmed. For an administrator and for a user
// (who has no reports screen), each downloading only what the report's access allows.
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, signIn as signInAs } from './harness.mjs';
import { summaryPage, writeSummary } from './fixtures.mjs';

const ADMIN_PW = 'adm1n-secret';
const COMPOSED = JSON.stringify({ summary: '門禁重點摘要。', sections: [{ heading: '門禁規定', body: '門禁卡每年換發。', bullets: ['紀錄保存三年'] }] });
const rule = (contains, content) => ({ path: '/v1/chat/completions', contains, replies: [{ content }] });
const srv = await startServer({
  env: { KB_AUTH: '1', KB_ADMIN_PASSWORD: ADMIN_PW, KB_ADMIN_USER: 'boss' },
  script: {
    rules: [
      rule(['可用的工具:'], JSON.stringify({ tool: 'build_report', args: { topic: '門禁 換發', title: '門禁規定報告' } })),
      rule(['Available tools:'], JSON.stringify({ tool: 'build_report', args: { topic: '門禁 換發', title: 'Door rules report' } })),
      rule(['"sections"'], COMPOSED),
      rule(['資料表的欄位名稱'], '{}'), rule(['data-table field labels'], '{}'),
      rule(['把每一項翻成'], '[]'), rule(['Translate each item'], '[]'),
      { path: '/v1/chat/completions', replies: [{ content: '一般回答。' }] },
    ],
  },
  prepare(ws) {
    writeSummary(ws, 'door_rules', summaryPage({ title: '門禁管理辦法', source: 'door_rules.pdf', docType: '法規', lang: 'zh',
      body: '門禁卡須每年換發,門禁紀錄保存三年。' }));
    writeSummary(ws, 'door_notes', summaryPage({ title: '門禁換發說明', source: 'door_notes.pdf', docType: '法規', lang: 'zh',
      body: '門禁卡換發時須繳回舊卡,門禁換發每年一月辦理。' }));
  },
});

const signIn = (p, user, password) => signInAs(p, srv.base, user, password, '#chat-input');

// Asks for a report and waits for its entry-choice card.
async function askForReport(p, text) {
  await p.click('.conv-head button');
  await p.fill('#chat-input', text);
  await p.press('#chat-input', 'Enter');
  await p.waitForSelector('.msg.assistant .card .checks', { timeout: 20000 });
  await p.waitForFunction(() => document.querySelector('#chat-stop').hidden);
}

async function saved(p) {
  return p.evaluate(async () => (await (await fetch('/api/chats')).json()).conversations);
}

// The card's download links, each fetched with the page's own session.
async function downloads(p) {
  await p.waitForSelector('.msg.assistant a.chip[href^="/api/report/file"]', { timeout: 30000 });
  return p.$$eval('.msg.assistant a.chip[href^="/api/report/file"]', (links) => Promise.all(links.map(async (a) => {
    const r = await fetch(a.getAttribute('href'));
    return { href: a.getAttribute('href'), status: r.status, bytes: (await r.arrayBuffer()).byteLength };
  })));
}

async function reopen(p, title) {
  await p.reload();
  await p.waitForSelector('.conv-open');
  await p.click(`.conv-open:has-text("${title}")`);
  await p.waitForSelector('.msg.assistant .card .checks');
}

async function roundTrip(p, who) {
  // Confirmed: the links survive the reload and download.
  await askForReport(p, '請把門禁規定整理成一份報告');
  // The entries' document type in the page's language.
  assertEqual(await p.textContent('.msg.assistant .card .checks .chip'), who === 'user' ? 'Regulation' : '法規');
  await p.click('.msg.assistant .card button.primary');
  const first = await downloads(p);
  assertEqual(first.map((d) => d.status), [200, 200], `${who}: fresh links`);
  const conv = (await saved(p)).find((c) => c.title.startsWith('請把門禁規定'));
  const tool = conv.messages[1].tool;
  assert(tool && tool.report_confirm && tool.result && Array.isArray(tool.result.files), `${who}: saved card ${JSON.stringify(tool)}`);
  await reopen(p, '請把門禁規定');
  const again = await downloads(p);
  assertEqual(again, first, `${who}: the reopened card's links`);
  await shot(p, `report-card-reopened-${who}`);

  // Left unconfirmed: reopened, it can still be confirmed, and that is saved too.
  await askForReport(p, '請把門禁換發整理成報告');
  await reopen(p, '請把門禁換發');
  assertEqual(await p.$$('.msg.assistant a.chip[href^="/api/report/file"]'), [], `${who}: nothing made yet`);
  await p.click('.msg.assistant .card button.primary');
  assertEqual((await downloads(p)).map((d) => d.status), [200, 200], `${who}: confirmed after reopening`);
  await p.waitForFunction(async () => {
    const c = (await (await fetch('/api/chats')).json()).conversations.find((x) => x.title.startsWith('請把門禁換發'));
    return c && c.messages[1].tool && c.messages[1].tool.result;
  });
  return first;
}

let adminLinks = [];
test('an administrator: the report card and its links come back with the conversation', async () => {
  const browser = await openBrowser();
  try {
    const p = await browser.page();
    await signIn(p, 'boss', ADMIN_PW);
    adminLinks = await roundTrip(p, 'admin');
    // A user granted the regulations, for the next case.
    for (const [path, body] of [['/api/auth/users', { username: 'reader', password: 'reader-pass-1', role: 'user' }],
                                ['/api/auth/users/grants', { username: 'reader', grants: ['dt:4'] }]]) {
      const r = await p.request.post(srv.base + path, { data: body });
      assertEqual(r.status(), 200, `${path}: ${await r.text()}`);
    }
    assertEqual(browser.problems, []);
  } finally {
    await browser.close();
  }
});

test('a user without a reports screen: the same, and the administrator\'s report stays closed to them', async () => {
  const browser = await openBrowser();
  try {
    const p = await browser.page();
    await signIn(p, 'reader', 'reader-pass-1');
    assertEqual(await p.$$('.nav-link[data-screen=reports]'), [], 'no reports screen');
    await setLang(p, 'en');
    await roundTrip(p, 'user');
    assertEqual(browser.problems, []);
    const closed = await p.evaluate((hrefs) => Promise.all(hrefs.map(async (h) => (await fetch(h)).status)), adminLinks.map((d) => d.href));
    assertEqual(closed, [404, 404], 'the administrator\'s report files');
  } finally {
    await browser.close();
  }
});

await run();
srv.stop();
