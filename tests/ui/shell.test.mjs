// The page as a whole: self-contained, quiet in the console, every screen of the local
// administrator, the language switch, roles and sign-in from /api/auth/me, phone width.
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, sleep } from './harness.mjs';
import { summaryPage, entityPage, writeSummary, writeEntity } from './fixtures.mjs';

// The health check waits for its route (404 here) and stays hidden.
// In menu order: everybody's screens, then the two administration menus.
const SCREENS = ['chat', 'wiki', 'structure', 'compare', 'myapi', 'ingest', 'staging', 'doctypes', 'maint', 'health', 'metrics',
  'reports', 'accounts', 'backends', 'ocr', 'websearch', 'activity'];
const CJK = /[\u3400-\u9fff\uf900-\ufaff\u3000-\u303f\uff00-\uffef]/;

const srv = await startServer({
  prepare(ws) {
    writeSummary(ws, 'pump_manual', summaryPage({ title: 'Pump manual', source: 'pump_manual.pdf', body: 'How to run the pump.',
                                                  entities: ['Acme'] }));
    writeSummary(ws, 'safety_rules', summaryPage({ title: 'Safety rules', docType: 'Rules', body: 'Rules of the plant.' }));
    writeEntity(ws, 'Acme', entityPage({ name: 'Acme', backlinks: ['pump_manual'] }));
  },
});
const browser = await openBrowser();
const page = await browser.page();

// Switches screens by the hash when the page is up, else loads it; then lets the screen's
// data arrive from the local server.
async function openScreen(p, id) {
  const up = p.url().startsWith(srv.base) && (await p.$('#app .nav'));
  if (up) await p.evaluate((h) => { location.hash = h; }, `#/${id}`);
  else await p.goto(`${srv.base}/#/${id}`);
  await p.waitForSelector(`.nav-link[data-screen=${id}][aria-current=page]`, { state: 'attached' });
  if (!up) await p.waitForLoadState('networkidle');
  await sleep(300);
}

// Visible text of header and current screen, without the language button that names Chinese.
async function visibleText(p) {
  return p.evaluate(() => {
    const parts = [];
    const walk = (el) => {
      if (el.nodeType === 3) { parts.push(el.textContent); return; }
      if (el.nodeType !== 1 || el.hidden || getComputedStyle(el).display === 'none') return;
      if (el.dataset && el.dataset.lang === 'zh') return;
      if (el.tagName === 'SELECT') { parts.push(el.options[el.selectedIndex] ? el.options[el.selectedIndex].text : ''); return; }
      for (const c of el.childNodes) walk(c);
      for (const a of ['placeholder', 'aria-label', 'title']) if (el.getAttribute(a)) parts.push(el.getAttribute(a));
    };
    walk(document.getElementById('app'));
    return parts.join(' ');
  });
}

test('the page loads with every resource inlined, no request off loopback and no console error', async () => {
  const res = await page.goto(srv.base + '/');
  assertEqual(res.status(), 200);
  const html = await res.text();
  assert(html.length < 400 * 1024, `page is ${html.length} bytes`);
  assert(!/<script[^>]+src=|<link[^>]+rel=["']?stylesheet/i.test(html), 'page references an outside script or style');
  await page.waitForSelector('.nav-link');
  const nav = await page.$$eval('.nav-link', (a) => a.map((x) => x.dataset.screen));
  assertEqual(nav, SCREENS, 'screens of the local administrator');
  assertEqual(await page.textContent('.who'), 'local');
  assertEqual(await page.$$('text=登出'), [], 'no sign-out while sign-in is off');
  for (const id of SCREENS) {
    await openScreen(page, id);
    await shot(page, `${id}-zh`);
    const unlabeled = await page.evaluate(() => [...document.querySelectorAll('#app button, #app input, #app select, #app textarea')]
      .filter((el) => !el.closest('[hidden]'))
      .filter((el) => !((el.getAttribute('aria-label') || '').trim() || (el.tagName === 'BUTTON' && el.textContent.trim()) ||
                        (el.id && document.querySelector(`label[for="${el.id}"]`)) || el.closest('label')))
      .map((el) => el.outerHTML.slice(0, 100)));
    assertEqual(unlabeled, [], `controls without a label on ${id}`);
  }
  assertEqual(browser.problems, []);
});

test('the language switch turns every visible text and the X-KB-Lang header, and is remembered', async () => {
  const langs = [];
  const onReq = (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) langs.push(r.headers()['x-kb-lang']); };
  page.on('request', onReq);
  await page.goto(srv.base + '/#/chat');
  await page.waitForSelector('.nav-link');
  await setLang(page, 'en');
  assertEqual(await page.getAttribute('html', 'lang'), 'en');
  langs.length = 0;
  for (const id of SCREENS) {
    await openScreen(page, id);
    const text = await visibleText(page);
    assert(!CJK.test(text), `Chinese text left on ${id}: ${text.match(new RegExp(`.{0,20}${CJK.source}.{0,20}`, 'u'))}`);
    await shot(page, `${id}-en`);
  }
  assert(langs.length > 0 && langs.every((l) => l === 'en'), `X-KB-Lang headers: ${langs}`);
  await page.reload();
  await page.waitForSelector('.nav-link');
  assertEqual(await page.textContent('.nav-link[data-screen=wiki]'), 'Wiki', 'the choice survives a reload');
  langs.length = 0;
  await setLang(page, 'zh');
  await openScreen(page, 'wiki');
  assertEqual(await page.textContent('.nav-link[data-screen=wiki]'), '知識條目');
  assert(langs.length > 0 && langs.every((l) => l === 'zh'), `X-KB-Lang headers: ${langs}`);
  page.off('request', onReq);
  assertEqual(browser.problems, []);
});

test('a user sees only the user screens, the default-password banner, and leaves for the login on 401', async () => {
  const p = await browser.context.newPage();
  let me = { username: 'amy', role: 'user', department: '', title: '', org: { departments: [], titles: [], doctypes: [] },
             grants: null, default_password: true, auth: true };
  await p.route('**/api/auth/me', (r) => (me ? r.fulfill({ json: me }) : r.fulfill({ status: 401, json: { error: '尚未登入' } })));
  await p.route('**/login?**', (r) => r.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html><title>login</title><p>login page</p>' }));
  let pwBody = null;
  await p.route('**/api/auth/password', (r) => { pwBody = r.request().postDataJSON(); return r.fulfill({ json: { ok: true } }); });
  await p.goto(srv.base + '/#/wiki');
  await p.waitForSelector('.nav-link');
  const nav = await p.$$eval('.nav-link', (a) => a.map((x) => x.dataset.screen));
  assertEqual(nav, ['chat', 'wiki', 'structure', 'compare', 'myapi']);
  assertEqual(await p.textContent('.who'), 'amy');
  assert(await p.isVisible('#pw-banner'), 'default-password banner');
  await p.goto(srv.base + '/#/ingest');
  await p.waitForSelector('.chat');
  assert(/#\/chat$/.test(p.url()), `an admin screen falls back to the chat: ${p.url()}`);
  await p.click('#pw-banner button');
  await p.fill('#pw-current', 'admin123');
  await p.fill('#pw-new', 'n3w-secret');
  await p.fill('#pw-again', 'n3w-secret');
  await p.click('.dialog button[type=submit]');
  await p.waitForSelector('#pw-banner', { state: 'detached' });
  assertEqual(pwBody, { current: 'admin123', new: 'n3w-secret' });
  me = null;
  await p.goto(srv.base + '/#/wiki');
  await p.reload();
  await p.waitForURL('**/login?**');
  assertEqual(new URL(p.url()).searchParams.get('next'), '/#/wiki');
  await p.close();
  assertEqual(browser.problems.filter((x) => !/status of 401/.test(x)), []);
  browser.problems.length = 0;
});

test('the dark theme follows the system setting', async () => {
  await page.emulateMedia({ colorScheme: 'dark' });
  for (const id of ['chat', 'wiki', 'ingest']) {
    await openScreen(page, id);
    await shot(page, `${id}-zh-dark`);
  }
  const bg = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
  assertEqual(bg, 'rgb(20, 23, 28)');
  await page.emulateMedia({ colorScheme: 'light' });
  assertEqual(browser.problems, []);
});

test('a preview build keeps web search off and says why', async () => {
  await openScreen(page, 'websearch');
  await page.waitForSelector('.web-policy');
  assert(await page.isVisible('.web-policy .banner'), 'the preview lock is explained');
  assert(await page.isDisabled('#wp-enabled'), 'the switch cannot be turned on');
  const res = await page.evaluate(async () => (await fetch('/api/web-policy', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ enabled: true }) })).status);
  assertEqual(res, 403, 'the server refuses it too');
  assertEqual(browser.problems.filter((x) => !/status of 403/.test(x)), []);
  browser.problems.length = 0;
});

await run().finally(async () => { await browser.close(); srv.stop(); });
