// Names instead of ids and files, in both languages and at both sizes: a document type made
// in this session shows its name in the page's language at once (type filter, badges); a
// picked template fills the new type's names; the type table leads with names, its ids a
// small detail; the health check lists pages by title; reports by title with their files
// named by kind, the screen saying where reports come from while there are none; an
// original saves under its own name.
import fs from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, openScreen, writeFile, sleep } from './harness.mjs';
import { summaryPage, entityPage, writeSummary, writeEntity, docx } from './fixtures.mjs';

const SIZES = [[1366, 768], [390, 844]];
const SOURCE = '泵浦規格書 v2.docx';
const srv = await startServer({
  prepare(ws) {
    writeSummary(ws, 'pump_manual', summaryPage({ title: '泵浦操作手冊', source: SOURCE, docType: '巡檢紀錄', lang: 'zh',
      body: '泵浦的操作方式,參見 [[entities/a53]]。', entities: ['a53'] }));
    writeEntity(ws, 'a53', entityPage({ name: 'A53 控制器', backlinks: ['pump_manual'] }));
    writeFile(path.join(ws, 'sources', SOURCE), docx(['泵浦規格:流量 5 m³/h。']));
    writeFile(path.join(ws, 'sources', 'plain.txt'), 'plain text');
  },
});

// The summary's type is known to no type list yet: it goes by the name it was filed under.
async function typeNames(p) {
  await openScreen(p, 'wiki');
  await p.waitForSelector('.win-row');
  await p.waitForFunction(() => document.querySelectorAll('#wiki-type option').length > 1);
  return p.evaluate(() => ({
    option: [...document.querySelectorAll('#wiki-type option')].filter((o) => o.value).map((o) => o.textContent),
    badge: document.querySelector('.win-row [data-doctype]') ? document.querySelector('.win-row [data-doctype]').textContent : '',
  }));
}

test('a type made in this session shows its English name at once, in the filter and on badges', async () => {
  const browser = await openBrowser({ width: 1366, height: 768 });
  try {
    const p = await browser.page();
    await p.goto(srv.base + '/#/wiki');
    await setLang(p, 'en');
    assertEqual(await typeNames(p), { option: ['巡檢紀錄'], badge: '巡檢紀錄' }, 'an unknown name as written');
    await openScreen(p, 'doctypes');
    await p.click('#dt-add');
    await p.fill('#dt-new-zh', '巡檢紀錄');
    await p.fill('#dt-new-en', 'Inspection record');
    await p.click('.dialog button[type=submit]');
    await p.waitForSelector('.doctype-list tr:has-text("Inspection record")');
    assertEqual(await typeNames(p), { option: ['Inspection record'], badge: 'Inspection record' }, 'no reload needed');
    await p.click('.win-row');
    await p.waitForSelector('.wiki-page [data-doctype]');
    assertEqual(await p.textContent('.wiki-page [data-doctype]'), 'Inspection record');
    await setLang(p, 'zh');
    assertEqual(await p.textContent('.wiki-page [data-doctype]'), '巡檢紀錄', 'and back with the switch');
    assertEqual(browser.problems, []);
  } finally {
    await browser.close();
  }
});

for (const [width, height] of SIZES) {
  for (const l of ['zh', 'en']) {
    test(`${width}×${height} (${l}): the type table leads with names; a picked template fills both names`, async () => {
      const browser = await openBrowser({ width, height });
      try {
        const p = await browser.page();
        await p.goto(srv.base + '/#/chat');
        await setLang(p, l);
        await openScreen(p, 'doctypes');
        await p.waitForSelector('tr[data-type="dt:4"]');
        const first = await p.$eval('tr[data-type="dt:4"] td', (td) => ({ name: td.querySelector('span').textContent, id: td.querySelector('.dt-id').textContent }));
        assertEqual(first, { name: l === 'zh' ? '法規' : 'Regulation', id: 'dt:4' });
        const heads = await p.$$eval('.doctype-list th', (th) => th.map((x) => x.textContent));
        assertEqual(heads.slice(0, 2), l === 'zh' ? ['中文名稱', '英文名稱'] : ['English name', 'Chinese name']);
        await shot(p, `doctypes-names-${width}x${height}-${l}`);
        await p.click('#dt-add');
        // Picking fills both names; another pick replaces what the first filled.
        const listed = (await (await fetch(srv.base + '/api/doc-types/custom')).json()).templates;
        for (const id of ['meeting', 'sop']) {
          const tpl = listed.find((x) => x.id === id);
          await p.selectOption('#dt-template', id);
          assertEqual([await p.inputValue('#dt-new-zh'), await p.inputValue('#dt-new-en')], [tpl.zh, tpl.en], id);
        }
        await p.fill('#dt-new-en', 'Plant procedure');
        await p.selectOption('#dt-template', 'quality');
        assertEqual(await p.inputValue('#dt-new-en'), 'Plant procedure', 'a typed name is kept');
        await p.selectOption('#dt-template', '');
        assertEqual(await p.inputValue('#dt-new-zh'), '', 'no template, no filled name');
        await shot(p, `doctypes-template-${width}x${height}-${l}`);
        await p.keyboard.press('Escape');
        assertEqual(browser.problems, []);
      } finally {
        await browser.close();
      }
    });
  }
}

for (const [width, height] of SIZES) {
  test(`${width}×${height}: the health check and the reports name pages and reports by title, in both languages`, async () => {
    const browser = await openBrowser({ width, height });
    try {
      const p = await browser.page();
      await p.goto(srv.base + '/#/chat');
      for (const l of ['zh', 'en']) {
        await setLang(p, l);
        await openScreen(p, 'health');
        await p.click('#hc-run');
        await p.waitForSelector('.hc-worst a.hc-link');
        const links = await p.$$eval('.hc-result a.hc-link', (a) => [...new Set(a.map((x) => [x.textContent, x.title].join(' | ')))]);
        assert(links.includes('A53 控制器 | entities/a53.md'), `${l}: ${links}`);
        assert(!links.some((x) => x.startsWith('entities/') || x.startsWith('summaries/')), `${l}: a page shown by its key: ${links}`);
        await shot(p, `health-titles-${width}x${height}-${l}`);

        await openScreen(p, 'reports');
        await p.waitForSelector('.reports p.muted:nth-of-type(2)');
        const empty = await p.$$eval('.reports p.muted', (ps) => ps.map((x) => x.textContent));
        assert(empty.some((x) => (l === 'zh' ? /詢問助手/ : /chat/).test(x)), `${l}: where reports come from: ${empty}`);
        await shot(p, `reports-empty-${width}x${height}-${l}`);
      }
      writeFile(path.join(srv.ws, 'reports', '20261217_190318_泵浦月報.docx'), 'x');
      writeFile(path.join(srv.ws, 'reports', '20261217_190318_泵浦月報.pdf'), 'x');
      // The record goes last, as the store writes it: it marks the report whole.
      writeFile(path.join(srv.ws, 'reports', '20261217_190318_泵浦月報.json'),
        JSON.stringify({ title: '泵浦月報', lang: 'zh', sections: [] }));
      for (const l of ['zh', 'en']) {
        await setLang(p, l);
        await p.click('.reports .page-head button');
        await p.waitForSelector('.report-list tr[data-stem]');
        const row = await p.$eval('.report-list tr[data-stem]', (tr) => ({
          text: tr.innerText, chips: [...tr.querySelectorAll('a.chip')].map((a) => [a.textContent, a.getAttribute('download')]) }));
        assert(row.text.includes('泵浦月報') && !/\.docx|\.pdf|20261217/.test(row.text), `${l}: ${row.text}`);
        assertEqual(row.chips, [['Word', '20261217_190318_泵浦月報.docx'], ['PDF', '20261217_190318_泵浦月報.pdf']]);
        await p.click('.report-list .danger');
        const ask = await p.textContent('.dialog');
        assert(ask.includes('泵浦月報') && ask.includes('Word') && !/\.docx/.test(ask), `${l}: the confirmation: ${ask}`);
        await shot(p, `reports-delete-${width}x${height}-${l}`);
        await p.keyboard.press('Escape');
      }
      assertEqual(browser.problems, []);
    } finally {
      await browser.close();
      fs.rmSync(path.join(srv.ws, 'reports'), { recursive: true, force: true });
    }
  });
}

test('an original opened from an entry saves under its own name', async () => {
  const cases = [
    [SOURCE, 'inline; filename="_____ v2.docx"; filename*=UTF-8\'\'%E6%B3%B5%E6%B5%A6%E8%A6%8F%E6%A0%BC%E6%9B%B8%20v2.docx'],
    ['plain.txt', 'inline; filename="plain.txt"; filename*=UTF-8\'\'plain.txt'],
  ];
  for (const [name, want] of cases) {
    const res = await fetch(`${srv.base}/api/source?f=${encodeURIComponent(name)}`);
    assertEqual(res.status, 200);
    assertEqual(res.headers.get('content-disposition'), want, name);
  }
  // The browser itself saves the office file (which it cannot show) under that name.
  const browser = await openBrowser({ width: 390, height: 844 });
  try {
    const p = await browser.page();
    await p.goto(srv.base + '/#/wiki');
    const saved = p.waitForEvent('download');
    await p.evaluate((u) => { const a = document.createElement('a'); a.href = u; document.body.appendChild(a); a.click(); },
      `/api/source?f=${encodeURIComponent(SOURCE)}`);
    assertEqual((await saved).suggestedFilename(), SOURCE);
    await sleep(100);
    assertEqual(browser.problems, []);
  } finally {
    await browser.close();
  }
});

await run().finally(() => srv.stop());
