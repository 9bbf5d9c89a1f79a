// The page's frame at common window sizes, with sign-in on: the header and its menu stay in
// sight after sign-in, with the input focused and after an answer taller than the window;
// the chat fills the height below the header, its messages scroll inside it, and the page
// itself never scrolls.
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual } from './harness.mjs';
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
      await p.goto(srv.base + '/');
      await p.waitForURL('**/login**');
      await p.fill('#username', 'boss');
      await p.fill('#password', ADMIN_PW);
      await p.click('#submit');
      await p.waitForSelector('#chat-input');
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
    await p.goto(srv.base + '/');
    await p.waitForURL('**/login**');
    await p.fill('#username', 'boss');
    await p.fill('#password', ADMIN_PW);
    await p.click('#submit');
    await p.waitForSelector('.nav-link[data-screen=backends]');
    await p.click('.nav-link[data-screen=backends]');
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

await run();
srv.stop();
