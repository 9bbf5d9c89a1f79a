// The language a person meets first: the sign-in page and the application after it speak
// the browser's language until the person chooses, and a choice made on the sign-in page
// carries into the application. The sign-in and setup pages word their errors in their own
// language and again after a switch, the throttle's refusal with the wait it names.
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual } from './harness.mjs';

const ADMIN_PW = 'adm1n-secret';
const SIZES = [[1366, 768], [390, 844]];
const srv = await startServer({ env: { KB_AUTH: '1', KB_ADMIN_PASSWORD: ADMIN_PW, KB_ADMIN_USER: 'boss' } });

const WORDS = {
  zh: { title: '登入知識庫', chat: '詢問助手', htmlLang: 'zh-Hant', wrong: '帳號或密碼不正確', throttled: /^登入失敗次數太多,請 \d+ 秒後再試$/ },
  en: { title: 'Sign in to the knowledge base', chat: 'Chat', htmlLang: 'en', wrong: 'Wrong account or password',
        throttled: /^Too many failed sign-ins; try again in \d+ s$/ },
};

// Signs in on the page already at /login, and returns the X-KB-Lang of the application's
// first requests once the menu is up.
async function signInHere(p) {
  const langs = new Set();
  p.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/') && r.headers()['x-kb-lang']) langs.add(r.headers()['x-kb-lang']); });
  await p.fill('#username', 'boss');
  await p.fill('#password', ADMIN_PW);
  await p.click('#submit');
  await p.waitForSelector('.nav-link[data-screen=chat]');
  return langs;
}

// Browser language, what the person clicks on the sign-in page (nothing, or the switch),
// and the language the application must start in.
const CASES = [
  { locale: 'en-US', toggle: false, want: 'en' },
  { locale: 'zh-TW', toggle: false, want: 'zh' },
  { locale: 'zh-TW', toggle: true, want: 'en' },
  { locale: 'en-GB', toggle: true, want: 'zh' },
];

for (const [width, height] of SIZES) {
  for (const c of CASES) {
    test(`${width}×${height}, browser ${c.locale}${c.toggle ? ', language switched on the sign-in page' : ''}: the application starts in ${c.want}`, async () => {
      const browser = await openBrowser({ width, height }, { locale: c.locale });
      try {
        const p = await browser.page();
        await p.goto(srv.base + '/');
        await p.waitForURL('**/login**');
        const first = c.locale.startsWith('zh') ? 'zh' : 'en';
        assertEqual(await p.textContent('#title'), WORDS[first].title, 'the sign-in page follows the browser');
        if (c.toggle) {
          await p.click('#lang');
          assertEqual(await p.textContent('#title'), WORDS[c.want].title);
        }
        await shot(p, `login-${width}x${height}-${c.locale}${c.toggle ? '-switched' : ''}`);
        const langs = await signInHere(p);
        assertEqual(await p.getAttribute('html', 'lang'), WORDS[c.want].htmlLang);
        assertEqual(await p.textContent('.nav-link[data-screen=chat]'), WORDS[c.want].chat);
        assertEqual(await p.getAttribute(`.lang-switch button[data-lang=${c.want}]`, 'aria-pressed'), 'true');
        assertEqual([...langs], [c.want], 'the server is asked in the same language');
        await shot(p, `app-start-${width}x${height}-${c.locale}${c.toggle ? '-switched' : ''}`);
        assertEqual(browser.problems, []);
      } finally {
        await browser.close();
      }
    });
  }
}

// The sign-in page's refusals: the wrong password, then the throttle's 429 once an account
// name has failed past its free attempts; each worded in the page's language, and again
// after a switch.
for (const [width, height] of SIZES) {
  test(`${width}×${height}: sign-in refusals speak the page's language, also after a switch`, async () => {
    const browser = await openBrowser({ width, height }, { locale: 'en-US' });
    const name = `ghost${width}`;
    try {
      const p = await browser.page();
      await p.goto(srv.base + '/login');
      const asked = [];
      p.on('request', (r) => { if (r.url().endsWith('/api/auth/login')) asked.push(r.headers()['x-kb-lang']); });
      await p.fill('#username', name);
      await p.fill('#password', 'not-it');
      await p.click('#submit');
      await p.waitForFunction(() => document.getElementById('error').textContent !== '');
      assertEqual(await p.textContent('#error'), WORDS.en.wrong);
      await p.click('#lang');
      assertEqual(await p.textContent('#error'), WORDS.zh.wrong, 'the shown error follows the switch');
      await p.click('#lang');
      // Four more failures for this name, then the page's own attempt meets the rest.
      for (let i = 0; i < 4; i++) {
        await fetch(srv.base + '/api/auth/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ username: name, password: 'not-it' }) });
      }
      // A slow machine may miss the first rest (2 s); each further failure doubles it.
      let status = 0;
      for (let i = 0; i < 4 && status !== 429; i++) {
        const answer = p.waitForResponse((r) => r.url().endsWith('/api/auth/login'));
        await p.click('#submit');
        status = (await answer).status();
        await p.waitForFunction(() => !document.getElementById('submit').disabled);
      }
      assertEqual(status, 429);
      const en = await p.textContent('#error');
      assert(WORDS.en.throttled.test(en), `English page: ${en}`);
      await shot(p, `login-throttled-${width}x${height}-en`);
      await p.click('#lang');
      const zh = await p.textContent('#error');
      assert(WORDS.zh.throttled.test(zh), `after the switch: ${zh}`);
      assertEqual(zh.match(/\d+/)[0], en.match(/\d+/)[0], 'the same wait');
      await shot(p, `login-throttled-${width}x${height}-zh`);
      assert(asked.length >= 2 && asked.every((x) => x === 'en'), `each attempt asks in the page language: ${asked}`);
      // The refused requests are the browser's own console lines; nothing else went wrong.
      assertEqual(browser.problems.filter((x) => !/status of (401|429)/.test(x)), []);
    } finally {
      await browser.close();
    }
  });
}

test('the first-run setup page words its error again after a language switch', async () => {
  const fresh = await startServer({ env: { KB_AUTH: '1' } });
  const browser = await openBrowser({ width: 390, height: 844 }, { locale: 'zh-TW' });
  try {
    const p = await browser.page();
    await p.goto(fresh.base + '/');
    await p.waitForSelector('#confirm');
    for (const [user, pw, again, zh, en] of [
      ['a', 'secret1', 'secret1', '帳號至少 2 個字', 'The account name needs at least 2 characters'],
      ['admin', 'secret1', 'secret2', '兩次輸入的密碼不一樣', 'The two passwords differ'],
    ]) {
      await p.fill('#username', user);
      await p.fill('#password', pw);
      await p.fill('#confirm', again);
      await p.click('#submit');
      assertEqual(await p.textContent('#error'), zh);
      await p.click('#lang');
      assertEqual(await p.textContent('#error'), en);
      await shot(p, 'setup-error-390x844-en');
      await p.click('#lang');
    }
    assertEqual(browser.problems, []);
  } finally {
    await browser.close();
    fresh.stop();
  }
});

await run().finally(() => srv.stop());
