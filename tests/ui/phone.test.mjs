// The page at a phone's width (390 px): no screen scrolls sideways, in either language.
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, sleep } from './harness.mjs';
import { summaryPage, entityPage, writeSummary, writeEntity } from './fixtures.mjs';

const SCREENS = ['chat', 'wiki', 'structure', 'compare', 'ingest', 'staging', 'metrics', 'accounts', 'doctypes', 'backends', 'reports', 'maint', 'health', 'ocr', 'websearch', 'activity', 'myapi'];

const srv = await startServer({
  prepare(ws) {
    writeSummary(ws, 'pump_manual', summaryPage({ title: 'Pump manual with a rather long title that has to wrap somewhere',
                                                  source: 'pump_manual.pdf', body: 'How to run the pump.\n\n| a | b | c | d | e | f |\n| - | - | - | - | - | - |\n| long cell text | long cell text | long cell text | long cell text | long cell text | long cell text |\n',
                                                  entities: ['Acme'] }));
    writeEntity(ws, 'Acme', entityPage({ name: 'Acme', backlinks: ['pump_manual'] }));
  },
});

async function openScreen(p, id) {
  const up = p.url().startsWith(srv.base) && (await p.$('#app .nav'));
  if (up) await p.evaluate((h) => { location.hash = h; }, `#/${id}`);
  else await p.goto(`${srv.base}/#/${id}`);
  await p.waitForSelector(`.nav-link[data-screen=${id}][aria-current=page]`, { state: 'attached' });
  if (!up) await p.waitForLoadState('networkidle');
  await sleep(300);
}

test('at phone width no screen scrolls sideways', async () => {
  const phone = await openBrowser({ width: 390, height: 844 });
  const p = await phone.page();
  for (const l of ['zh', 'en']) {
    for (const id of SCREENS) {
      await openScreen(p, id);
      const [sw, cw] = await p.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
      assert(sw <= cw, `${id} (${l}) is ${sw} px wide in a ${cw} px window`);
      await shot(p, `${id}-${l}-phone`);
    }
    await setLang(p, 'en');
  }
  await openScreen(p, 'wiki');
  await p.click('.win-row');
  await p.waitForSelector('.wiki-page h1');
  const [sw, cw] = await p.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  assert(sw <= cw, `page view is ${sw} px wide`);
  assertEqual(phone.problems, []);
  await phone.close();
});


await run().finally(() => srv.stop());
