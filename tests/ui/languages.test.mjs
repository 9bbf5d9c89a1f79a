// Every screen in the chosen language, with a knowledge base that has something to show
// (entries with entities of the extraction's own kinds, a failed file whose reason is
// stored in both languages, a document filed under another entry, a health check run):
// on an English page no visible text is Chinese, on a Chinese page no visible text is one
// of the page's English texts or a raw kind, except the texts the server fixes in one
// language, listed below. The sign-in and first-run pages word their own refusals.
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, writeFile, sleep } from './harness.mjs';
import { summaryPage, entityPage, writeSummary, writeEntity } from './fixtures.mjs';
import { STRINGS } from '../../frontend/src/strings.js';
import path from 'node:path';

const SCREENS = ['chat', 'wiki', 'structure', 'compare', 'ingest', 'staging', 'metrics', 'accounts', 'doctypes', 'backends', 'reports',
  'maint', 'health', 'ocr', 'websearch', 'activity', 'myapi'];
const CJK = /[\u3400-\u9fff\uf900-\ufaff\u3000-\u303f\uff00-\uffef]/;
// Texts the server words in one language whatever the page's (role labels of the backend
// records, the stored document-type names of the built-in types are shown in both forms).
const FIXED_ZH = [/^未指派$/, /^建立知識庫$/, /^詢問助手$/, /^已設定\(備援\)$/, /^未設定$/];
const RAW_KINDS = ['organization', 'organisation', 'technology', 'concept', 'person', 'product'];
// English texts of the page that differ from their Chinese ones.
const ENGLISH = new Set(Object.values(STRINGS).filter(([zh, en]) => zh !== en && /[a-z]{3}/.test(en) && !/\{\d\}/.test(en))
  .map(([, en]) => en));

const srv = await startServer({
  prepare(ws) {
    writeSummary(ws, 'pump_manual', summaryPage({ title: 'Pump manual', source: 'pump_manual.pdf', body: 'How to run the pump.',
                                                  entities: ['Acme', 'Valve_tech'] }));
    writeSummary(ws, 'safety_rules', summaryPage({ title: 'Safety rules', docType: 'Rules', body: 'Rules of the plant.' }));
    writeEntity(ws, 'Acme', entityPage({ name: 'Acme', kind: 'organization', backlinks: ['pump_manual'] }));
    writeEntity(ws, 'Valve_tech', entityPage({ name: 'Valve tech', kind: 'technology', backlinks: ['pump_manual'] }));
    writeFile(path.join(ws, 'failed', 'broken.docx'), 'not a zip');
    writeFile(path.join(ws, 'failed', 'broken.docx.error'), 'DOCX 檔案損壞,無法讀取 / The DOCX file is damaged and cannot be read');
    writeFile(path.join(ws, 'staging', 'pump_copy.md'), '---\nsource: pump_copy.pdf\n---\n\nHow to run the pump.\n');
    writeFile(path.join(ws, 'wiki_default', 'enrichments', 'pump_manual__from_pump_copy.md'),
      '---\ntype: enrichment\nparent: pump_manual\nsource: pump_copy.pdf\nadded: 2026-01-02T00:00:00\n---\n\n# Pump copy\n\nThe same manual.\n');
  },
});
const browser = await openBrowser({ width: 1280, height: 800 });
const page = await browser.page();

// The visible texts of the header and the current screen, one per text node or attribute.
async function visibleTexts(p) {
  return p.evaluate(() => {
    const parts = [];
    const walk = (el) => {
      if (el.nodeType === 3) { if (el.textContent.trim()) parts.push(el.textContent.trim()); return; }
      if (el.nodeType !== 1 || el.hidden || getComputedStyle(el).display === 'none') return;
      if (el.dataset && el.dataset.lang) return;  // the language switch names each language in itself
      if (el.tagName === 'SELECT') { parts.push(el.options[el.selectedIndex] ? el.options[el.selectedIndex].text : ''); return; }
      for (const c of el.childNodes) walk(c);
      for (const a of ['placeholder', 'aria-label', 'title']) if (el.getAttribute(a)) parts.push(el.getAttribute(a));
    };
    walk(document.getElementById('app'));
    return parts;
  });
}

function wrongLanguage(texts, l) {
  if (l === 'en') return texts.filter((x) => CJK.test(x) && !FIXED_ZH.some((re) => re.test(x)));
  return texts.filter((x) => ENGLISH.has(x) || RAW_KINDS.includes(x.toLowerCase()));
}

// Each screen, and the views inside the wiki, as a reader moves through them.
const VIEWS = [...SCREENS.map((id) => [id, `#/${id}`]), ['wiki-page', '#/wiki/page?f=pump_manual.md'],
  ['wiki-node', '#/wiki/node?kind=entities&f=Acme.md'], ['wiki-node-tech', '#/wiki/node?kind=entities&f=Valve_tech.md']];

for (const l of ['zh', 'en']) {
  test(`every screen in ${l === 'zh' ? 'Chinese' : 'English'} shows no text of the other language`, async () => {
    await page.goto(srv.base + '/#/chat');
    await page.waitForSelector('.nav-link');
    await setLang(page, l);
    const found = {};
    for (const [name, hash] of VIEWS) {
      await page.evaluate((h) => { location.hash = h; }, hash);
      await page.waitForLoadState('networkidle');
      if (name === 'health') {
        await page.click('#hc-run');
        await page.waitForSelector('.hc-grade');
      }
      await sleep(400);
      const wrong = wrongLanguage(await visibleTexts(page), l);
      if (wrong.length) found[name] = wrong;
      await shot(page, `lang-${name}-${l}`);
    }
    assertEqual(found, {}, `texts of the other language on a ${l} page`);
    assertEqual(browser.problems, []);
  });
}

test('the ingest panel and the entry page show the document filed under the entry', async () => {
  await setLang(page, 'zh');
  await page.evaluate(() => { location.hash = '#/ingest'; });
  await page.waitForSelector('.merged-list li[data-name="pump_copy.md"]');
  assertEqual(await page.textContent('.merged-list li'), 'pump_copy.md 已併入 Pump manual');
  await page.click('.merged-list li a');
  await page.waitForSelector('.wiki-page h1');
  assertEqual(await page.textContent('.wiki-page h1'), 'Pump manual');
  const filed = page.locator('.enrich details[data-file="pump_manual__from_pump_copy.md"]');
  assertEqual((await filed.locator('summary').textContent()).trim(), '併入的文件 pump_copy.pdf');
  await filed.locator('summary').click();
  assert(await filed.locator('button:has-text("原始檔")').isVisible(), 'the filed-in document opens');
  assert((await filed.textContent()).includes('The same manual.'), 'its summary shows');
  // The failure reason in the page's language only, in the page's own type.
  await page.evaluate(() => { location.hash = '#/ingest'; });
  await page.waitForSelector('.failed-list .err-text');
  assertEqual(await page.textContent('.failed-list .err-text'), 'DOCX 檔案損壞,無法讀取');
  await setLang(page, 'en');
  await page.waitForSelector('.failed-list .err-text');
  assertEqual(await page.textContent('.failed-list .err-text'), 'The DOCX file is damaged and cannot be read');
  assertEqual(browser.problems, []);
});

await run().finally(async () => { await browser.close(); srv.stop(); });
