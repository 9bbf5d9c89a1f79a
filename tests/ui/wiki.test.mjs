// The wiki screens: a page whose body carries markup that must run nothing, entity chips
// and back-links, the structure numbers and chart, the tag comparison, and a list of
// 10,000 entries that filters within one frame.
import fs from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, shot, test, run, assert, assertEqual, setLang, writeFile } from './harness.mjs';
import { summaryPage, entityPage, writeSummary, writeEntity } from './fixtures.mjs';

const EVIL = 'Intro text.\n\n<img src=x onerror="window.__xss=1">\n\n<script>window.__xss=2</script>\n\n' +
  '[bad link](javascript:window.__xss=3) and [good link](https://example.org/a) and <a href="data:text/html,x">data</a>\n';
const N = 10000;

const srv = await startServer({
  prepare(ws) {
    writeSummary(ws, 'pump_manual', summaryPage({ title: 'Pump manual', source: 'pump_manual.pdf', body: EVIL, entities: ['Acme'] }));
    writeEntity(ws, 'Acme', entityPage({ name: 'Acme', backlinks: ['pump_manual'] }));
    writeFile(path.join(ws, 'wiki_other', 'summaries', 'pump_manual.md'), summaryPage({ title: 'Pump manual' }));
  },
});
const browser = await openBrowser();
const page = await browser.page();

test('a page with an image onerror, a script and javascript links runs nothing; chips lead to the entity and back', async () => {
  await page.goto(srv.base + '/#/wiki/page?f=pump_manual.md');
  await page.waitForSelector('.wiki-page h1');
  assertEqual(await page.textContent('.wiki-page h1'), 'Pump manual');
  assertEqual(await page.evaluate(() => window.__xss), undefined);
  assertEqual(await page.$$('.wiki-page [onerror], .wiki-page script'), []);
  assertEqual(await page.getAttribute('.md a:has-text("bad link")', 'href'), null);
  assertEqual(await page.getAttribute('.md a:has-text("data")', 'href'), null);
  assertEqual(await page.getAttribute('.md a:has-text("good link")', 'href'), 'https://example.org/a');
  await shot(page, 'wiki-page-zh');
  await page.click('.chips a.chip:has-text("Acme")');
  await page.waitForSelector('.wiki-page h1:has-text("Acme")');
  await shot(page, 'wiki-entity-zh');
  await page.click('.backlinks a:has-text("Pump manual")');
  await page.waitForSelector('.wiki-page h1:has-text("Pump manual")');
  assertEqual(browser.problems, []);
});

test('a list of 10,000 entries filters within one frame and builds only the rows in view', async () => {
  const big = await startServer({
    prepare(ws) {
      const dir = path.join(ws, 'wiki_default', 'summaries');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'pump_manual.md'), summaryPage({ title: 'Pump manual' }));
      for (let i = 0; i < N; i++) {
        fs.writeFileSync(path.join(dir, `entry_${String(i).padStart(5, '0')}.md`), `# Entry ${i} ${i % 7 === 0 ? 'valve' : 'motor'}\n\nBody.\n`);
      }
    },
  });
  try {
    await bigList(big);
  } finally {
    await page.goto('about:blank');
    big.stop();
  }
});

async function bigList(big) {
  await page.goto(big.base + '/#/wiki');
  await page.waitForFunction((n) => /\b10001\b/.test((document.getElementById('wiki-count') || {}).textContent), N);
  const rows = await page.$$eval('.win-row', (r) => r.length);
  assert(rows > 5 && rows < 80, `${rows} rows built`);
  const times = await page.evaluate(() => {
    const input = document.getElementById('wiki-filter');
    const out = [];
    // Each query's best of three, so a busy machine's preemption is not taken for the work.
    for (const q of ['valve', 'entry 99', 'motor', 'entry 1234', 'pump', '']) {
      let best = Infinity;
      for (let k = 0; k < 3; k++) {
        const t0 = performance.now();
        input.value = q;
        input.dispatchEvent(new Event('input'));
        best = Math.min(best, performance.now() - t0);
      }
      out.push(best);
    }
    return out;
  });
  times.sort((a, b) => a - b);
  assert(times[Math.floor(times.length / 2)] < 1000 / 60, `filter times ${times.map((x) => x.toFixed(1))} ms`);
  await page.fill('#wiki-filter', 'entry 1234 ');
  await page.fill('#wiki-filter', 'entry 1234');
  await page.waitForFunction(() => document.querySelectorAll('.win-row').length === 1);
  assertEqual(await page.textContent('.win-row'), 'Entry 1234 motor');
  await page.fill('#wiki-filter', 'valve');
  assert(/^1429 \/ 10001/.test(await page.textContent('#wiki-count')), await page.textContent('#wiki-count'));
  await page.evaluate(() => { document.querySelector('.win-list').scrollTop = 20000; });
  await page.waitForFunction(() => [...document.querySelectorAll('.win-row')].some((r) => /Entry 4\d{3} /.test(r.textContent)));
  await shot(page, 'wiki-list-filtered-zh');
  assertEqual(browser.problems, []);
}

test('structure numbers and chart, and the model-tag comparison side by side', async () => {
  await page.goto(srv.base + '/#/structure');
  await page.waitForSelector('.stats .stat');
  const stats = await page.$$eval('.stats .stat', (s) => s.map((x) => [x.querySelector('dt').textContent, x.querySelector('dd').textContent]));
  assertEqual(stats[0], ['摘要頁', '1']);
  assertEqual(stats[1], ['實體頁', '1']);
  assert((await page.$$('.chart rect')).length >= 6, 'bar chart');
  await setLang(page, 'en');
  assertEqual(await page.textContent('.stats .stat dt'), 'Summaries');
  assert((await page.textContent('.chart')).includes('Summaries'), 'the chart turns language too');
  await shot(page, 'structure-filled-en');
  await page.goto(srv.base + '/#/compare');
  await page.waitForSelector('table.grid');
  const head = await page.$$eval('table.grid th', (t) => t.map((x) => x.textContent));
  assertEqual(head, ['Entry', 'default', 'other']);
  const pump = await page.$$eval('table.grid tr:has(a:text("Pump manual")) td', (t) => t.map((x) => x.textContent));
  assertEqual(pump, ['Pump manual', '●', '●']);
  await shot(page, 'compare-filled-en');
  await setLang(page, 'zh');
  assertEqual(browser.problems, []);
});

await run().finally(async () => { await browser.close(); srv.stop(); });
