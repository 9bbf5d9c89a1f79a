// The page's frame at common window sizes, with sign-in on: the header and its menu stay in
// sight after sign-in, with the input focused and after an answer taller than the window;
// the chat fills the height below the header, its messages scroll inside it, and the page
// itself never scrolls.
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, signIn, openScreen } from './harness.mjs';
import { chatRule } from './fixtures.mjs';

const ADMIN_PW = 'adm1n-secret';
const SIZES = [[1024, 768], [1366, 768], [1536, 864]];
const LONG = Array.from({ length: 60 }, (_, i) => `${i + 1}. 第 ${i + 1} 項巡檢重點:閥門、泵浦與管線的狀態。`).join('\n\n');
const srv = await startServer({
  env: { KB_AUTH: '1', KB_ADMIN_PASSWORD: ADMIN_PW, KB_ADMIN_USER: 'boss' },
  script: { rules: [chatRule('LONG5', { content: LONG, pieces: 6 })] },
});

// Where the frame's parts sit, in viewport pixels.
async function frame(p) {
  return p.evaluate(() => {
    const box = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; };
    const msgs = document.querySelector('.messages');
    return { header: box('header.top'), nav: box('.nav'), composer: box('.composer'), height: innerHeight,
             pageScroll: document.scrollingElement.scrollTop, messagesScroll: msgs.scrollHeight > msgs.clientHeight };
  });
}

function assertFramed(f, where) {
  assert(f.header.top >= 0 && f.nav.top >= 0, `${where}: the menu's top edge is above the window: ${JSON.stringify(f)}`);
  assertEqual(f.pageScroll, 0, `${where}: the page itself scrolled`);
  assert(f.composer.bottom <= f.height + 0.5, `${where}: the input is below the window: ${JSON.stringify(f)}`);
}

for (const [width, height] of SIZES) {
  test(`at ${width}×${height} the menu stays in sight after sign-in and after a long answer, in both languages`, async () => {
    const browser = await openBrowser({ width, height });
    try {
      const p = await browser.page();
      await signIn(p, srv.base, 'boss', ADMIN_PW, '#chat-input');
      await p.focus('#chat-input');
      assertFramed(await frame(p), 'after sign-in');
      for (const l of ['zh', 'en']) {
        await setLang(p, l);
        await p.fill('#chat-input', `巡檢 LONG5 ${l}`);
        await p.press('#chat-input', 'Enter');
        await p.waitForFunction(() => !document.querySelector('.msg.assistant .typing') &&
          document.querySelector('#chat-stop').hidden && document.querySelectorAll('.msg.assistant').length > 0);
        await p.waitForFunction((n) => document.querySelectorAll('.msg.assistant .answer li').length >= n, 60 * (l === 'zh' ? 1 : 2));
        const f = await frame(p);
        assertFramed(f, `after a long answer (${l})`);
        assert(f.messagesScroll, 'the long answer scrolls inside the message list');
        await shot(p, `layout-${width}x${height}-${l}`);
      }
      assertEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });
}

test('another screen taller than the window scrolls below the header, which stays put', async () => {
  const browser = await openBrowser({ width: 1024, height: 600 });
  try {
    const p = await browser.page();
    await signIn(p, srv.base, 'boss', ADMIN_PW, '.nav-group-btn[data-group=system]');
    await openScreen(p, 'backends');
    await p.waitForSelector('.backend-cards .card');
    await p.mouse.move(500, 400);
    await p.mouse.wheel(0, 3000);
    await p.waitForFunction(() => document.querySelector('#main').scrollTop > 0);
    const top = await p.evaluate(() => document.querySelector('header.top').getBoundingClientRect().top);
    assertEqual(top, 0, 'the header scrolled away');
    assertEqual(browser.problems, []);
  } finally {
    await browser.close();
  }
});

test('signing in from a bookmarked screen lands on that screen, and a wrong password is told in the page\'s language', async () => {
  const browser = await openBrowser();
  try {
    const p = await browser.page();
    await p.goto(srv.base + '/#/wiki');
    await p.waitForURL('**/login**');
    for (const [button, words] of [['English', 'Wrong account or password'], ['中文', '帳號或密碼不正確']]) {
      if ((await p.textContent('#lang')) === button) await p.click('#lang');
      await p.fill('#username', 'boss');
      await p.fill('#password', 'not-the-password');
      await p.click('#submit');
      await p.waitForFunction(() => document.querySelector('#error').textContent !== '');
      assertEqual(await p.textContent('#error'), words);
      await p.evaluate(() => { document.querySelector('#error').textContent = ''; });
    }
    await p.fill('#password', ADMIN_PW);
    await p.click('#submit');
    await p.waitForSelector('.nav-link[data-screen=wiki][aria-current=page]');
    assert(/#\/wiki$/.test(p.url()), p.url());
    assertEqual(browser.problems.filter((x) => !/status of 401/.test(x)), []);
  } finally {
    await browser.close();
  }
});

test('the first-run page words its refusals in the page\'s language', async () => {
  const fresh = await startServer({ env: { KB_AUTH: '1' } });
  const browser = await openBrowser();
  try {
    const p = await browser.page();
    await p.goto(fresh.base + '/');
    await p.waitForSelector('#confirm');
    if ((await p.textContent('#lang')) === 'English') await p.click('#lang');
    for (const [user, pw, words] of [['a', 'long-enough', 'The account name needs at least 2 characters'],
                                     ['admin', '12345', 'The password needs at least 6 characters']]) {
      await p.fill('#username', user);
      await p.fill('#password', pw);
      await p.fill('#confirm', pw);
      await p.click('#submit');
      assertEqual(await p.textContent('#error'), words);
    }
    assertEqual(browser.problems, []);
  } finally {
    await browser.close();
    fresh.stop();
  }
});

await run();
srv.stop();
