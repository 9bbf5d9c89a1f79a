// Maintenance of entries from the wiki views: a summary edited with a live preview and
// saved, then seen in the page view; a node page renamed; an entry created by hand;
// re-analysis answered with its backup folder; a delete that names what goes and what it
// removed; the staging clean-up counted, then done; the wikis cleared after the live tag is
// typed. Skipped while this server has no maintenance routes.
import fs from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, needRoute, writeFile } from './harness.mjs';
import { summaryPage, entityPage, writeSummary, writeEntity } from './fixtures.mjs';

const srv = await startServer({
  prepare(ws) {
    writeSummary(ws, 'pump_manual', summaryPage({ title: '幫浦手冊', source: 'pump_manual.pdf', docType: '研究論文', lang: 'zh',
      entities: ['acme'], body: '## 摘要\n\n幫浦的操作方式。' }));
    writeEntity(ws, 'acme', entityPage({ name: 'Acme', backlinks: ['pump_manual'] }));
    writeSummary(ws, 'door_rules', summaryPage({ title: '門禁管理辦法', source: 'door_rules.pdf', docType: '法規', lang: 'zh', body: '門禁。' }));
    for (const stem of ['pump_manual', 'door_rules']) {
      writeFile(path.join(ws, 'staging', `${stem}.md`), `---\nsource: ${stem}.pdf\n---\n\n## 第一頁\n\n內容。\n`);
      writeFile(path.join(ws, 'sources', `${stem}.pdf`), '%PDF-1.4 fixture');
    }
  },
  // The build loop would rebuild re-analysed entries through the model; these cases look
  // only at what the routes answer.
  args: ['--no-ingest'],
});
await needRoute(srv, '/api/wiki/save', { file: '', data: null });
const browser = await openBrowser();
const page = await browser.page();
const wiki = (...p) => path.join(srv.ws, 'wiki_default', ...p);
const okProblems = () => browser.problems.filter((x) => !/status of 40[04]/.test(x));

test('a summary edited with a live preview is saved and shown in the page view', async () => {
  await page.goto(srv.base + '/#/wiki/page?f=pump_manual.md');
  await page.waitForSelector('.maint-bar [data-act=edit]');
  await page.click('.maint-bar [data-act=edit]');
  await page.fill('#mt-summary', '幫浦每週**保養**一次。');
  await page.waitForSelector('.mt-preview strong:has-text("保養")');
  await shot(page, 'entry-edit-zh');
  await page.click('.dialog button[type=submit]');
  await page.waitForSelector('.dialog', { state: 'detached' });
  await page.waitForSelector('.wiki-page article.md strong:has-text("保養")');
  assert(fs.readFileSync(wiki('summaries', 'pump_manual.md'), 'utf8').includes('保養'), 'written to the page');
  assertEqual(okProblems(), []);
});

test('a node page is renamed with its note previewed; the old name stays an alias', async () => {
  await page.goto(srv.base + '/#/wiki/node?kind=entities&f=acme.md');
  await page.click('.maint-bar [data-act=edit-node]');
  await page.fill('#nd-name', 'Acme Corporation');
  await page.fill('#nd-note', '製造*幫浦*的公司。');
  await page.waitForSelector('.mt-preview em:has-text("幫浦")');
  await shot(page, 'node-edit-zh');
  await page.click('.dialog button[type=submit]');
  await page.waitForFunction(() => String((document.querySelector('.wiki-page h1') || {}).textContent) === 'Acme Corporation');
  assert(await page.isVisible('.wiki-page .chip:has-text("Acme")'), 'old name among the aliases');
  assert(await page.isVisible('.backlinks a:has-text("幫浦手冊")'), 'the back-link stays');
  assertEqual(okProblems(), []);
});

test('an entry created by hand opens in the page view', async () => {
  await page.goto(srv.base + '/#/wiki');
  await page.click('#wiki-create');
  await page.fill('#cr-title', '手寫條目');
  await page.fill('#cr-body', '這是**手動**建立的條目。');
  await page.waitForSelector('.dialog .mt-preview strong');
  await shot(page, 'entry-create-zh');
  await page.click('.dialog button[type=submit]');
  await page.waitForFunction(() => (document.querySelector('.wiki-page h1') || {}).textContent === '手寫條目');
  assert((await page.textContent('.wiki-page article.md')).includes('手動'), 'its text');
  assertEqual(okProblems(), []);
});

test('re-analysis is confirmed and answers its queue and backup folder', async () => {
  await page.goto(srv.base + '/#/wiki/page?f=door_rules.md');
  await page.click('.maint-bar [data-act=reanalyze]');
  assert((await page.textContent('.dialog')).includes('門禁管理辦法'), 'the confirmation names the entry');
  await page.click('.dialog [data-confirm]');
  await page.waitForSelector('.dialog .backup-folder');
  assert(/^deleted\/reanalyze_\d{8}_\d{6}/.test(await page.textContent('.dialog .backup-folder')), 'the backup folder');
  assert((await page.textContent('.dialog')).includes('1'), 'one entry queued');
  await shot(page, 'entry-reanalyzed-zh');
  assert(!fs.existsSync(wiki('summaries', 'door_rules.md')), 'the page waits for its rebuild');
  await page.click('.dialog .icon-btn');
  // Until then the list shows it as being built, not as gone.
  await page.goto(srv.base + '/#/wiki');
  await page.waitForSelector('.win-row.building[data-file="door_rules.md"]');
  assertEqual((await page.textContent('.win-row.building[data-file="door_rules.md"]')).trim(), '門禁管理辦法建置中');
  assertEqual(okProblems(), []);
});

test('a delete names the entry and its source, then lists what it removed', async () => {
  await page.goto(srv.base + '/#/wiki/page?f=pump_manual.md');
  await page.click('.maint-bar [data-act=delete]');
  const ask = await page.textContent('.dialog');
  assert(ask.includes('幫浦手冊') && ask.includes('pump_manual.pdf'), `names what goes: ${ask}`);
  await shot(page, 'entry-delete-zh');
  await page.click('.dialog button:not([data-confirm]) >> text=取消');
  assert(fs.existsSync(wiki('summaries', 'pump_manual.md')), 'cancel keeps the entry');
  await setLang(page, 'en');
  await page.click('.maint-bar [data-act=delete]');
  await page.click('.dialog [data-confirm]');
  await page.waitForSelector('.dialog ul.removed li');
  const removed = await page.$$eval('.dialog ul.removed li', (l) => l.map((x) => x.textContent));
  assert(removed.includes('pump_manual.md') && removed.includes('pump_manual.pdf'), `removed: ${removed}`);
  assert(await page.isVisible('.dialog .backup-folder, .dialog .backup-none'), 'says where a backup is, or that none was kept');
  await shot(page, 'entry-deleted-en');
  await page.click('.dialog .icon-btn');
  await setLang(page, 'zh');
  assert(!fs.existsSync(path.join(srv.ws, 'staging', 'pump_manual.md')), 'its staging file is gone');
  assertEqual(okProblems(), []);
});

test('the staging clean-up counts first, then deletes after one confirmation', async () => {
  writeFile(path.join(srv.ws, 'staging', 'extra.md'), '---\nsource: extra.pdf\n---\n\ntext\n');
  await page.goto(srv.base + '/#/maint');
  await page.click('.staging-clean:not([hidden]) #clean-dry');
  await page.waitForSelector('.clean-count');
  assert(fs.existsSync(path.join(srv.ws, 'staging', 'extra.md')), 'counting deletes nothing');
  await page.click('#clean-run');
  assert((await page.textContent('.dialog')).includes('staging/'), 'the confirmation names the folder');
  await page.click('.dialog [data-confirm]');
  await page.waitForSelector('.clean-done');
  assertEqual(fs.readdirSync(path.join(srv.ws, 'staging')).filter((f) => f.endsWith('.md')), []);
  await shot(page, 'maint-cleaned-zh');
  assertEqual(okProblems(), []);
});

test('clearing the wikis waits for the live tag to be typed', async () => {
  await page.click('#clear-wiki');
  assert((await page.textContent('.dialog')).includes('wiki_default'), 'the folders that go are named');
  assert(await page.isDisabled('.dialog [data-confirm]'), 'nothing until the tag is typed');
  await page.fill('#confirm-typed', 'defaul');
  assert(await page.isDisabled('.dialog [data-confirm]'), 'a wrong text does not unlock it');
  await page.fill('#confirm-typed', 'default');
  await shot(page, 'maint-clear-zh');
  await page.click('.dialog [data-confirm]');
  await page.waitForSelector('.clear-done');
  assertEqual(fs.readdirSync(wiki('')).length, 0, 'the live wiki folder is there again, empty');
  // The list screen may still hold the rows of an earlier visit: wait for its new listing
  // to arrive and be drawn before looking at the rows.
  const listed = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/wiki');
  await page.goto(srv.base + '/#/wiki');
  await listed;
  await page.waitForSelector('#wiki-count');
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  assertEqual(await page.$$('.win-row'), [], 'no entries listed');
  assertEqual(okProblems(), []);
});

await run().finally(async () => { await browser.close(); srv.stop(); });
