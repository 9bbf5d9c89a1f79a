// Enrichment from the page view: a file queued for an entry shows in the maintenance
// screen's queue while the model works on it, and its points then appear on the entry's
// page; a web address that is not http(s) is refused in the dialog.
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual } from './harness.mjs';
import { summaryPage, writeSummary, chatRule, extractionJson } from './fixtures.mjs';

const srv = await startServer({
  script: {
    rules: [chatRule('ZETA5', { head_delay_ms: 2500, content: extractionJson({
      title: '幫浦保養補充', summary: '補充說明幫浦每季更換濾網。', docType: '研究論文', keyPoints: ['每季更換濾網 ZETA5'] }) })],
  },
  prepare(ws) {
    writeSummary(ws, 'pump_manual', summaryPage({ title: '幫浦手冊', source: 'pump_manual.pdf', docType: '研究論文', lang: 'zh',
      body: '幫浦的操作方式。' }));
  },
});
const browser = await openBrowser();
const page = await browser.page();

test('a file queued from the page view shows in the queue, then its points on the page', async () => {
  await page.goto(srv.base + '/#/wiki/page?f=pump_manual.md');
  await page.click('.maint-bar [data-act=enrich]');
  await page.setInputFiles('#en-file', { name: 'pump_note.md', mimeType: 'text/markdown',
    buffer: Buffer.from('# 幫浦保養\n\n每季更換濾網 ZETA5。\n') });
  await shot(page, 'enrich-dialog-zh');
  await page.click('.dialog button[type=submit]');
  await page.waitForSelector('.dialog a[href="#/maint"]');
  assert(/_pump_note\.md/.test(await page.textContent('.dialog')), 'the queued job is named');
  await page.click('.dialog a[href="#/maint"]');
  await page.waitForFunction(() => (document.querySelector('.enrich-current') || {}).textContent?.includes('pump_note.md'));
  assert((await page.textContent('.enrich-queue')).includes('pump_manual.md'), 'the entry it works on');
  await shot(page, 'maint-zh');
  await setLang(page, 'en');
  await shot(page, 'maint-en');
  await setLang(page, 'zh');
  await page.waitForFunction(() => String((document.querySelector('.enrich-current') || {}).textContent) === '閒置', null, { timeout: 30000 });
  await page.goto(srv.base + '/#/wiki/page?f=pump_manual.md');
  await page.waitForSelector('.wiki-page h1');
  await page.waitForFunction(() => String((document.querySelector('.wiki-page') || {}).textContent).includes('ZETA5'));
  assertEqual(browser.problems, []);
});

test('an address that is not http(s) is refused in the dialog, which stays open', async () => {
  await page.click('.maint-bar [data-act=enrich]');
  await page.fill('#en-url', 'ftp://example.invalid/file');
  await page.click('.dialog button[type=submit]');
  await page.waitForFunction(() => /http/.test(document.querySelector('.dialog .error-text').textContent));
  await page.click('.dialog .icon-btn');
  assertEqual(browser.problems.filter((x) => !/status of 400/.test(x)), []);
});

await run().finally(async () => { await browser.close(); srv.stop(); });
