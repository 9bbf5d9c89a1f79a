// A scan being read: the ingest screen names the page recognition has got to ("page 3 of
// 8"), in both languages at 1366×768 and 390×844, moving on as the server reads, worded
// again at once when the language is switched, and gone once the conversion ends.
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, sleep } from './harness.mjs';
import { blankPdf } from './fixtures.mjs';

const srv = await startServer();
// More pages than the server reads of one document (KB_OCR_MAX_PAGES, 2000 by default): the
// count shown is the pages it reads.
const SCAN = blankPdf(2400);
const WORDS = {
  zh: { re: /^第 (\d+) \/ 2000 頁$/, label: '辨識進度' },
  en: { re: /^page (\d+) of 2000$/, label: 'Recognition progress' },
};
const CASES = [
  [1366, 768, 'zh'], [1366, 768, 'en'],
  [390, 844, 'zh'], [390, 844, 'en'],
];

async function pageShown(p, l) {
  const text = (await p.textContent('.scan-page span')).trim();
  const m = WORDS[l].re.exec(text);
  assert(m, `the page line in ${l}: ${text}`);
  return Number(m[1]);
}

for (const [width, height, l] of CASES) {
  test(`${width}×${height} (${l}): a scan being read names its page of all`, async () => {
    const browser = await openBrowser({ width, height });
    const name = `scan-${width}-${l}.pdf`;
    try {
      const p = await browser.page();
      await p.goto(srv.base + '/#/ingest');
      await setLang(p, l);
      await p.waitForSelector('.stats .stat');
      await p.setInputFiles('#up-files', { name, mimeType: 'application/pdf', buffer: SCAN });
      await p.waitForSelector('.upload.ok');
      await p.waitForSelector('.scan-page', { timeout: 120000 });
      const first = await pageShown(p, l);
      assert(first >= 1 && first <= 2000, `a page of the document: ${first}`);
      assertEqual(await p.textContent('.stage .row .grow'), name, 'the line sits under the document being read');
      const bar = await p.$eval('.scan-page [role=progressbar]', (e) => ({ now: Number(e.getAttribute('aria-valuenow')), label: e.getAttribute('aria-label') }));
      assert(bar.now >= 0 && bar.now <= 100, `the bar: ${bar.now}`);
      assertEqual(bar.label, WORDS[l].label);
      await shot(p, `scan-page-${width}x${height}-${l}`, '.scan-page');
      // The next polls show reading moving on.
      await p.waitForFunction(([re, seen]) => {
        const el = document.querySelector('.scan-page span');
        const m = el && new RegExp(re).exec(el.textContent.trim());
        return m && Number(m[1]) > seen;
      }, [WORDS[l].re.source, first], { timeout: 60000 });
      // Switched, the line speaks the other language at once.
      const other = l === 'zh' ? 'en' : 'zh';
      await setLang(p, other);
      await pageShown(p, other);
      await setLang(p, l);
      // Once the conversion ends (here: the queue is emptied), no page is named.
      const cleared = await fetch(srv.base + '/api/clear-queue', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
      assertEqual(cleared.status, 200);
      await p.waitForSelector('.scan-page', { state: 'detached', timeout: 30000 });
      await sleep(200);
      assertEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });
}

await run().finally(() => srv.stop());
