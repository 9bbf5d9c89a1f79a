// The health check and the duplicate merge: the check's indicators as a table with the
// worst pages linked (one opens), another wiki folder chosen by its tag, and a merge
// previewed, confirmed and answered with its backup folder. Skipped while this server
// has no health-check route.
import fs from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, needRoute, writeFile, openScreen } from './harness.mjs';
import { summaryPage, entityPage, writeSummary, writeEntity, chatRule } from './fixtures.mjs';

const GROUPS = JSON.stringify({ groups: [{ canonical: '卷積神經網路', members: ['卷積神經網路', 'CNN'] }] });
const srv = await startServer({
  script: { rules: [chatRule('CNN', { content: GROUPS })] },
  prepare(ws) {
    writeSummary(ws, 'vision_paper', summaryPage({ title: '影像辨識論文', source: 'vision_paper.pdf', docType: '研究論文', lang: 'zh',
      entities: ['cnn', 'conv_net', 'lost_lab'], body: '本論文以 [[entities/cnn]] 與 [[entities/conv_net]] 比較影像辨識。' }));
    writeEntity(ws, 'cnn', entityPage({ name: 'CNN', kind: 'technology', backlinks: ['vision_paper'] }));
    writeEntity(ws, 'conv_net', entityPage({ name: '卷積神經網路', kind: 'technology', backlinks: ['vision_paper'] }));
    writeEntity(ws, 'lonely', '---\ntype: entity\nname: Lonely\n---\n\n# Lonely\n');
    writeFile(path.join(ws, 'wiki_other', 'summaries', 'old.md'), summaryPage({ title: 'Old', body: 'x' }));
  },
});
await needRoute(srv, '/api/lint?tag=..');
const browser = await openBrowser();
const page = await browser.page();

test('the health check shows its indicators and links the worst pages, one of which opens', async () => {
  await page.goto(srv.base + '/#/health');
  await page.click('#hc-run');
  await page.waitForSelector('.hc-indicators');
  const counts = Object.fromEntries(await page.$$eval('.hc-indicators tr[data-indicator]',
    (rows) => rows.map((r) => [r.dataset.indicator, Number(r.querySelector('.num').textContent)])));
  assertEqual(counts.orphans, 1, 'the lonely entity');
  assertEqual(counts.dead_links, 1, 'the missing lost_lab page');
  assert(counts.thin_pages >= 1, 'the lonely page is thin');
  assert(await page.isVisible('.hc-worst a.hc-link'), 'worst pages are links');
  assert((await page.textContent('.hc-grade')).includes('wiki_default'), 'the checked folder is named');
  await shot(page, 'health-zh');
  await setLang(page, 'en');
  await page.waitForSelector('th:has-text("Indicator")');
  await shot(page, 'health-en');
  await setLang(page, 'zh');
  await page.click('.hc-worst a.hc-link:has-text("影像辨識論文")');
  await page.waitForSelector('.wiki-page h1');
  assertEqual(await page.textContent('.wiki-page h1'), '影像辨識論文');
  assert(fs.existsSync(path.join(srv.ws, 'wiki_default', 'lint_report.md')), 'the report is written');
  assertEqual(browser.problems, []);
});

test('another wiki folder is checked by its tag', async () => {
  await openScreen(page, 'health');
  await page.selectOption('#hc-tag', 'other');
  await page.click('#hc-run');
  await page.waitForFunction(() => (document.querySelector('.hc-grade') || {}).textContent?.includes('wiki_other'));
  assert(fs.existsSync(path.join(srv.ws, 'wiki_other', 'lint_report.md')), 'its report is written there');
  assertEqual(browser.problems, []);
});

test('a merge is previewed, confirmed, and answered with its backup folder', async () => {
  await openScreen(page, 'maint');
  await page.waitForSelector('.merge:not([hidden]) #merge-dry');
  assert(await page.isDisabled('#merge-run'), 'nothing to merge before a preview');
  await page.click('#merge-dry');
  await page.waitForSelector('.merge-groups td');
  assert((await page.textContent('.merge-groups')).includes('CNN'), 'the group is listed');
  assert(fs.existsSync(path.join(srv.ws, 'wiki_default', 'entities', 'cnn.md')), 'a preview changes nothing');
  await shot(page, 'maint-merge-preview-zh');
  await page.click('#merge-run');
  assert((await page.textContent('.dialog')).includes('CNN → 卷積神經網路'), 'the confirmation names what goes');
  await page.click('.dialog [data-confirm]');
  await page.waitForSelector('.merge-done');
  const backup = await page.textContent('.merge-out .backup-folder');
  assert(/merge_\d{14}/.test(backup), `backup folder named: ${backup}`);
  assert(!fs.existsSync(path.join(srv.ws, 'wiki_default', 'entities', 'cnn.md')), 'the duplicate is merged away');
  assert(fs.readFileSync(path.join(srv.ws, 'wiki_default', 'entities', 'conv_net.md'), 'utf8').includes('CNN'), 'kept as an alias');
  await shot(page, 'maint-merged-zh');
  await setLang(page, 'en');
  await shot(page, 'maint-merged-en');
  await setLang(page, 'zh');
  assertEqual(browser.problems, []);
});

await run().finally(async () => { await browser.close(); srv.stop(); });
