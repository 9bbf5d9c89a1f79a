// The menu and wide tables at a laptop's and a phone's size, in both languages: at
// 1366×768 the menu is one row with the administration screens in two menus that open and
// lead to their screens; on a phone the row scrolls sideways with an arrow toward the side
// that has more; a table wider than the phone says it scrolls and keeps its headers on one
// line. Every screen is photographed at both sizes in both languages.
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, openScreen, sleep, unexplainedDisabled } from './harness.mjs';
import { summaryPage, entityPage, writeSummary, writeEntity } from './fixtures.mjs';

const SCREENS = ['chat', 'wiki', 'structure', 'compare', 'myapi', 'ingest', 'staging', 'doctypes', 'maint', 'health', 'metrics',
  'reports', 'accounts', 'backends', 'ocr', 'websearch', 'activity'];
const srv = await startServer({
  prepare(ws) {
    writeSummary(ws, 'pump_manual', summaryPage({ title: '泵浦操作手冊', source: 'pump_manual.pdf', body: '泵浦的操作方式。', entities: ['acme'] }));
    writeEntity(ws, 'acme', entityPage({ name: 'Acme', backlinks: ['pump_manual'] }));
  },
});

// An account with a long name and a department, so the accounts table has a row to show.
await fetch(srv.base + '/api/auth/users', { method: 'POST', headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ username: 'maintenance-planner', password: 'pl4nner-secret', role: 'user', department: '', title: '' }) });

// Where the menu's items sit: the top of each visible top-level item, whether the row
// scrolls, and which arrows show.
async function menuLayout(p) {
  return p.evaluate(() => {
    const row = document.querySelector('.nav-row');
    const items = [...row.children].filter((x) => x.offsetParent !== null);
    return {
      tops: [...new Set(items.map((x) => Math.round(x.getBoundingClientRect().top)))],
      scrolls: row.scrollWidth > row.clientWidth + 1,
      left: !document.querySelector('.nav-scroll[data-dir=left]').hidden,
      right: !document.querySelector('.nav-scroll[data-dir=right]').hidden,
      headerHeight: document.querySelector('header.top').getBoundingClientRect().height,
    };
  });
}

for (const l of ['zh', 'en']) {
  test(`1366×768 (${l}): the menu is one row, and its two menus lead to every administration screen`, async () => {
    const browser = await openBrowser({ width: 1366, height: 768 });
    try {
      const p = await browser.page();
      await p.goto(srv.base + '/#/chat');
      await p.waitForSelector('.nav-group-btn');
      await setLang(p, l);
      await sleep(100);
      const m = await menuLayout(p);
      assertEqual(m.tops.length, 1, `menu items on more than one line: ${JSON.stringify(m)}`);
      assert(!m.scrolls && !m.left && !m.right, `the menu scrolls at laptop width: ${JSON.stringify(m)}`);
      assert(m.headerHeight < 60, `the header takes ${m.headerHeight} px`);
      const groups = await p.$$eval('.nav-group', (gs) => gs.map((g) => [g.dataset.group, [...g.querySelectorAll('.nav-link')].map((a) => a.dataset.screen)]));
      assertEqual(groups, [['content', ['ingest', 'staging', 'doctypes', 'maint', 'health', 'metrics', 'reports']],
        ['system', ['accounts', 'backends', 'ocr', 'websearch', 'activity']]]);
      await p.click('.nav-group-btn[data-group=system]');
      assertEqual(await p.getAttribute('.nav-group-btn[data-group=system]', 'aria-expanded'), 'true');
      await shot(p, `menu-open-1366x768-${l}`);
      await p.click('.nav-menu .nav-link[data-screen=backends]');
      await p.waitForSelector('.backend-cards .card');
      assert(await p.isHidden('#nav-menu-system'), 'the menu closes once a screen is chosen');
      assertEqual(await p.getAttribute('.nav-group-btn[data-group=system]', 'data-current'), 'true', 'its menu shows where the screen is');
      // Escape and a click elsewhere close an open menu too.
      await p.click('.nav-group-btn[data-group=content]');
      await p.keyboard.press('Escape');
      assert(await p.isHidden('#nav-menu-content'), 'Escape closes the menu');
      await p.click('.nav-group-btn[data-group=content]');
      await p.click('main');
      assert(await p.isHidden('#nav-menu-content'), 'a click elsewhere closes the menu');
      assertEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });
}

test('390×844: the menu row scrolls sideways, and its arrows say which way there is more', async () => {
  const browser = await openBrowser({ width: 390, height: 844 });
  try {
    const p = await browser.page();
    await p.goto(srv.base + '/#/chat');
    await p.waitForSelector('.nav-group-btn');
    for (const l of ['zh', 'en']) {
      await setLang(p, l);
      await p.evaluate(() => { document.querySelector('.nav-row').scrollLeft = 0; });
      await sleep(150);
      let m = await menuLayout(p);
      assert(m.scrolls && m.right && !m.left, `${l}: at the start only the right arrow: ${JSON.stringify(m)}`);
      await shot(p, `menu-phone-start-${l}`);
      await p.click('.nav-scroll[data-dir=right]');
      await p.waitForFunction(() => document.querySelector('.nav-row').scrollLeft > 0);
      await sleep(800);  // the arrow's smooth scroll ends
      await p.evaluate(() => { const r = document.querySelector('.nav-row'); r.scrollLeft = r.scrollWidth; });
      await p.waitForFunction(() => document.querySelector('.nav-scroll[data-dir=right]').hidden, null, { timeout: 3000 }).catch(() => {});
      m = await menuLayout(p);
      assert(m.left && !m.right, `${l}: at the end only the left arrow: ${JSON.stringify(m)}`);
      // The menu opened from the scrolled row sits inside the window.
      await p.click('.nav-group-btn[data-group=system]');
      const box = await p.locator('#nav-menu-system').boundingBox();
      assert(box.x >= 0 && box.x + box.width <= 390, `${l}: the menu leaves the window: ${JSON.stringify(box)}`);
      await shot(p, `menu-phone-open-${l}`);
      await p.click('#nav-menu-system .nav-link[data-screen=accounts]');
      await p.waitForSelector('.nav-link[data-screen=accounts][aria-current=page]', { state: 'attached' });
    }
    assertEqual(browser.problems, []);
  } finally {
    await browser.close();
  }
});

// Tables wider than a phone: a line says they scroll, their frame shades the side with
// more, and headers stay on one line; at laptop width the same tables need none of it.
for (const [width, height, wide] of [[390, 844, true], [1366, 768, false]]) {
  test(`${width}×${height}: wide tables ${wide ? 'say they scroll' : 'fit'} (document types, accounts)`, async () => {
    const browser = await openBrowser({ width, height });
    try {
      const p = await browser.page();
      await p.goto(srv.base + '/#/chat');
      await p.waitForSelector('.nav-group-btn');
      for (const l of ['zh', 'en']) {
        await setLang(p, l);
        for (const [id, table] of [['doctypes', '.doctype-list'], ['accounts', 'table.users']]) {
          await openScreen(p, id);
          await p.waitForSelector(table);
          await sleep(200);
          const state = await p.evaluate((sel) => {
            const t = document.querySelector(sel);
            const wrap = t.closest('.table-wrap');
            const note = wrap.previousElementSibling;
            const heights = [...t.querySelectorAll('th')].map((th) => th.getBoundingClientRect().height);
            return { scrolls: wrap.dataset.scrolls || '', note: note && note.classList.contains('scroll-note') && !note.hidden ? note.textContent : '',
                     th: Math.max(...heights), td: parseFloat(getComputedStyle(t.querySelector('th')).lineHeight) || 20 };
          }, table);
          if (wide) {
            assertEqual(state.scrolls, 'right', `${id} (${l}) frame`);
            assertEqual(state.note, l === 'zh' ? '表格較寬,可左右捲動查看' : 'This table is wider than the window: scroll sideways to see all of it', `${id} (${l}) note`);
          } else {
            assertEqual([state.scrolls, state.note], ['', ''], `${id} (${l}) at laptop width`);
          }
          assert(state.th < 2 * state.td + 14, `${id} (${l}): a header wraps (${state.th} px)`);
          await shot(p, `${id}-table-${width}x${height}-${l}`);
        }
      }
      assertEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });
}

test('every screen in both languages at 1366×768 and 390×844', async () => {
  for (const [width, height] of [[1366, 768], [390, 844]]) {
    const browser = await openBrowser({ width, height });
    try {
      const p = await browser.page();
      await p.goto(srv.base + '/#/chat');
      await p.waitForSelector('.nav-group-btn');
      for (const l of ['zh', 'en']) {
        await setLang(p, l);
        for (const id of SCREENS) {
          await p.evaluate((hash) => { location.hash = hash; }, `#/${id}`);
          await p.waitForSelector(`.nav-link[data-screen=${id}][aria-current=page]`, { state: 'attached' });
          await sleep(350);
          if (width === 1366) assertEqual((await menuLayout(p)).tops.length, 1, `${id} (${l}): the menu wraps`);
          assertEqual(await unexplainedDisabled(p), [], `${id} (${l}): controls off without a reason`);
          if (id === 'backends') {
            // Both local backends answer here (somebody else's servers): nothing on the page is an error.
            assertEqual(await p.$$eval('.backends .error-text', (e) => e.map((x) => x.textContent).filter(Boolean)), [], `backends (${l})`);
          }
          await shot(p, `screen-${id}-${width}x${height}-${l}`);
        }
      }
      assertEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  }
});

await run().finally(() => srv.stop());
