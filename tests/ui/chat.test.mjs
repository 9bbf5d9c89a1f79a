// The chat: a streamed answer rendered as it comes with its sources, metrics and code
// tools; the conversation saved and listed; stop, error with retry, tool records, and
// answers with markup that must run nothing.
import { startServer, openBrowser, shot, test, run, assert, assertEqual, sleep } from './harness.mjs';
import { summaryPage, writeSummary, chatRule } from './fixtures.mjs';
import { writeFile } from './harness.mjs';
import path from 'node:path';

const PIECES = ['機房每日巡檢**兩次**。\n\n', '- 早上一次\n- 晚上一次\n\n', '| 項目 | 頻率 |\n| --- | --- |\n| 消防 | 每月 |\n\n',
  '設定檔 pump.xml:\n\n```xml\n<Pump Name="P1"/>\n```\n\n', '以上是FINALPIECE。'];
const XSS = '<img src=x onerror="window.__xss=1"> <script>window.__xss=2</script> [點我](javascript:window.__xss=3) 安全文字';

const srv = await startServer({
  script: {
    rules: [
      chatRule('ALPHA1', { content: PIECES.join(''), pieces: PIECES.length, delay_ms: 1000 }),
      chatRule('STOP9', { content: '第一段回答。' + '後面還有很多。'.repeat(40), pieces: 40, delay_ms: 250 }),
      chatRule('BETA2', [{ status: 500, error: 'backend exploded' }, { content: '重試後的回答。' }]),
      chatRule('XSS3', { content: XSS, pieces: 3 }),
    ],
  },
  prepare(ws) {
    writeSummary(ws, 'safety_rules', summaryPage({ title: '機房安全規範', source: 'safety_rules.pdf', docType: '法規', lang: 'zh',
      body: '機房安全規範規定機房的門禁、消防與巡檢要求。\n\n## 重點\n\n- 機房每日巡檢兩次\n- 消防設備每月檢查' }));
    writeFile(path.join(ws, 'staging', 'safety_rules.md'), '---\nsource: safety_rules.pdf\n---\n\n## 第一章\n\n進出機房須刷卡登記。\n');
    writeFile(path.join(ws, 'sources', 'safety_rules.pdf'), '%PDF-1.4 fixture');
  },
});
const browser = await openBrowser();
const page = await browser.page();

async function ask(p, text) {
  await p.fill('#chat-input', text);
  await p.press('#chat-input', 'Enter');
}

test('a streamed answer shows piece by piece, renders markdown, lists its sources and is saved', async () => {
  await page.goto(srv.base + '/');
  await page.waitForSelector('#chat-input');
  await page.fill('#chat-input', '第一行');
  await page.press('#chat-input', 'Shift+Enter');
  await page.type('#chat-input', '機房巡檢 ALPHA1 的規定?');
  assertEqual(await page.inputValue('#chat-input'), '第一行\n機房巡檢 ALPHA1 的規定?', 'Shift+Enter breaks the line');
  await page.press('#chat-input', 'Enter');
  assertEqual(await page.inputValue('#chat-input'), '', 'Enter sends');
  await page.waitForFunction(() => (document.querySelector('.msg.assistant .answer') || {}).textContent?.includes('巡檢'));
  const early = await page.textContent('.msg.assistant .answer');
  assert(!early.includes('FINALPIECE'), 'the first piece shows before the last is sent');
  assert(await page.isVisible('#chat-stop'), 'stop button while streaming');
  await page.waitForSelector('.msg.assistant .sources-box', { timeout: 20000 });
  const answer = await page.textContent('.msg.assistant .answer');
  assert(answer.includes('FINALPIECE'), 'whole answer');
  assertEqual(await page.textContent('.msg.assistant .answer strong'), '兩次');
  assertEqual(await page.$$eval('.msg.assistant .answer li', (l) => l.length), 2);
  assertEqual(await page.textContent('.msg.assistant .answer td'), '消防');
  assertEqual(await page.evaluate(() => document.activeElement.id), 'chat-input', 'the input keeps focus');
  assertEqual(await page.textContent('.msg.assistant .code-name'), 'pump.xml', 'download name from the line before the fence');
  assert(await page.isVisible('.msg.assistant .code-tools button'), 'copy button');
  const download = page.waitForEvent('download');
  await page.click('.code-tools button:has-text("下載")');
  assertEqual((await download).suggestedFilename(), 'pump.xml');
  assert(/秒後開始回答/.test(await page.textContent('.msg.assistant .metrics')), 'metrics line');
  assert(await page.isVisible('.sources a.source-link:has-text("機房安全規範")'), 'source entry');
  assert(await page.isVisible('.sources button.chip:has-text("safety_rules.pdf")'), 'source file');
  await shot(page, 'chat-answer-zh');

  const saved = await (await fetch(srv.base + '/api/chats')).json();
  assertEqual(saved.conversations.length, 1);
  assertEqual(saved.conversations[0].title, '第一行 機房巡檢 ALPHA1 的規定?');
  assertEqual(saved.conversations[0].messages.map((m) => m.role), ['user', 'assistant']);
  assertEqual(saved.conversations[0].messages[1].sources, ['summaries/safety_rules.md']);

  await page.click('.sources a.source-link');
  await page.waitForSelector('.wiki-page h1');
  assertEqual(await page.textContent('.wiki-page h1'), '機房安全規範');
  assert(/#\/wiki\/page\?f=safety_rules\.md$/.test(page.url()), page.url());

  // Asking from the page carries its title as the question's context.
  await page.click('a.chip:has-text("詢問這個條目")');
  await page.waitForSelector('.context-bar:not([hidden])');
  assertEqual(await page.textContent('.context-bar .grow'), '機房安全規範');
  const req = page.waitForRequest((r) => r.url().endsWith('/api/chat'));
  await ask(page, '巡檢 ALPHA1 頻率?');
  assertEqual((await req).postDataJSON().context, '機房安全規範');
  await page.waitForSelector('.msg.assistant >> nth=1 >> .metrics', { timeout: 20000 });

  await page.goto(srv.base + '/#/chat');
  await page.reload();
  await page.click('.conv-open:has-text("ALPHA1")');
  await page.waitForSelector('.msg.assistant .sources-box');
  assert((await page.textContent('.msg.assistant .answer')).includes('FINALPIECE'), 'a saved conversation opens again');
  const body = (await srv.fake.requests()).filter((r) => r.path.startsWith('/v1/chat')).pop().body;
  assert(body.stream === true, 'streamed from the backend');
  assertEqual(browser.problems, []);
});

test('the stop button ends the stream and the backend sees the connection closed', async () => {
  await page.click('text=新對話');
  await ask(page, '請說明 STOP9');
  await page.waitForFunction(() => (document.querySelector('.msg.assistant .answer') || {}).textContent?.includes('第一段'));
  assertEqual(await srv.fake.clientGone(), 0);
  await page.click('#chat-stop');
  await page.waitForSelector('text=已停止回答');
  assert(await page.isVisible('#chat-send'), 'send button back');
  let gone = 0;
  for (let i = 0; i < 100 && !gone; i++) { gone = await srv.fake.clientGone(); if (!gone) await sleep(100); }
  assertEqual(gone, 1, 'the fake saw its client go');
  assertEqual(browser.problems, []);
});

test('an error line offers a retry that answers', async () => {
  await page.click('text=新對話');
  await ask(page, '請說明 BETA2');
  await page.waitForSelector('.msg.assistant .error-line');
  await shot(page, 'chat-error-zh');
  await page.click('.msg.assistant .error-line button');
  await page.waitForFunction(() => (document.querySelector('.msg.assistant .answer') || {}).textContent?.includes('重試後的回答'));
  assertEqual((await page.$$('.msg.assistant')).length, 1, 'the failed answer is replaced');
  assertEqual(await page.$$('.msg.assistant .error-line'), []);
  assertEqual(browser.problems, []);
});

test('an answer holding an image with onerror, a script and a javascript link runs nothing', async () => {
  await page.click('text=新對話');
  await ask(page, '請說明 XSS3');
  await page.waitForFunction(() => (document.querySelector('.msg.assistant .answer') || {}).textContent?.includes('安全文字'));
  await page.waitForSelector('.msg.assistant .msg-foot .metrics, .msg.assistant .msg-foot .sources-box');
  await sleep(300);
  assertEqual(await page.evaluate(() => window.__xss), undefined);
  assertEqual(await page.$$('.answer [onerror], .answer script'), []);
  assertEqual(await page.getAttribute('.answer a:has-text("點我")', 'href'), null, 'javascript link has no href');
  assertEqual(browser.problems, []);
});

test('a source that is an added or filed-in document of an entry links that entry', async () => {
  const p = await browser.context.newPage();
  const sources = [['enrichments/safety_rules__from_scan_rules.md', '機房安全規範 · 第四條', '#/wiki/page?f=safety_rules.md'],
    ['enrichments/safety_rules__2.md', '機房安全規範 · 補充', '#/wiki/page?f=safety_rules.md'],
    ['enrichments/nodes/entities/Acme/1.md', 'Acme · 補充', '#/wiki/node?kind=entities&f=Acme.md']];
  await p.route('**/api/chat', (r) => r.fulfill({ contentType: 'application/x-ndjson; charset=utf-8',
    body: [{ delta: '答案。' }, { done: true, metrics: {}, sources: sources.map(([file, title]) => ({ file, title })) }]
      .map((l) => JSON.stringify(l)).join('\n') + '\n' }));
  await p.goto(srv.base + '/');
  await p.waitForSelector('#chat-input');
  await ask(p, '來源連結?');
  await p.waitForSelector('.msg.assistant .sources-box');
  const links = await p.$$eval('.msg.assistant .sources li', (li) => li.map((x) => {
    const a = x.querySelector('a.source-link');
    return [x.textContent.trim(), a ? a.getAttribute('href') : null];
  }));
  assertEqual(links, sources.map(([, title, href]) => [title, href]));
  await p.close();
});

test('tool records: a running indicator that stops at the end record, and the report confirmation card', async () => {
  const p = await browser.context.newPage();
  const lines = [{ tool: { name: 'build_report', kind: 'report', state: 'running' } }, { delta: '正在彙整「月報」…\n\n' },
    { ping: 1 }, { delta: '找到 2 則相關條目。請勾選要納入報告的,再按確認:' },
    { tool: { name: 'build_report', kind: 'report', state: 'waiting', detail: '' } },
    { done: true, sources: [], metrics: {}, report_confirm: { title: '月報', topic: '月報', exclude: [], reason: 'many',
      use_conversation: false, formats: [], format: '',
      candidates: [{ file: 'summaries/a.md', title: '條目甲', doc_type: '法規', suggested: true },
                   { file: 'summaries/b.md', title: '條目乙', doc_type: '法規', suggested: true }] } }];
  let release;
  const gate = new Promise((r) => { release = r; });
  await p.route('**/api/chat', async (r) => {
    await gate;
    return r.fulfill({ contentType: 'application/x-ndjson; charset=utf-8', body: lines.map((l) => JSON.stringify(l)).join('\n') + '\n' });
  });
  let reportBody = null;
  await p.route('**/api/report', (r) => {
    reportBody = r.request().postDataJSON();
    return r.fulfill({ json: { title: '月報', stem: 'r1', files: [{ format: 'docx', name: '月報.docx', size: 10 }], errors: [] } });
  });
  await p.goto(srv.base + '/');
  await ask(p, '幫我做月報');
  release();
  await p.waitForSelector('.tool-line:not(.running)');
  assertEqual(await p.$$('.tool-line .spinner'), [], 'the indicator stops');
  assertEqual(await p.textContent('.tool-line'), '請確認報告要納入的條目');
  await p.uncheck('.checks li:nth-child(2) input');
  await p.click('text=產生報告');
  // The file goes by its kind; its name is what the browser saves it under.
  await p.waitForSelector('a.chip[download="月報.docx"]');
  assertEqual(reportBody.files, ['summaries/a.md']);
  assertEqual(await p.textContent('a.chip[download="月報.docx"]'), 'Word');
  assertEqual(await p.getAttribute('a.chip[download="月報.docx"]', 'href'), '/api/report/file?f=%E6%9C%88%E5%A0%B1.docx');
  assert(await p.isVisible('label:has-text("報告格式") + select'), 'the format choice has a visible label');
  await shot(p, 'chat-tool-card-zh');
  await p.close();
  assertEqual(browser.problems, []);
});

await run().finally(async () => { await browser.close(); srv.stop(); });
