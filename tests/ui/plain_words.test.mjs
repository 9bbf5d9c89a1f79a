// What a person reads, in both languages at 1366×768 and 390×844: every disabled control
// says why in text beside it, and the usual one-server setup (an outside llama.cpp, no
// PyTorch) reads as healthy; no dialog outlives a change of address; the health verdict is
// a coloured badge in words that counts single-source pages for nothing; clearing the
// queue says what goes; the chat's timing is in plain words.
import path from 'node:path';
import fs from 'node:fs';
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, openScreen, writeFile, freePort, sleep,
  unexplainedDisabled } from './harness.mjs';
import { summaryPage, entityPage, writeSummary, writeEntity, chatRule, docx } from './fixtures.mjs';

const SIZES = [[1366, 768], [390, 844]];
const LANGS = ['zh', 'en'];
const srv = await startServer({
  // The README's one-server setup: llama.cpp answers (someone else's server), PyTorch is away.
  env: { KB_PYTORCH_LLM_URL: `http://127.0.0.1:${await freePort()}` },
  script: { rules: [chatRule('泵浦', { content: '泵浦每月保養一次。', pieces: 3 })] },
  prepare(ws) {
    writeSummary(ws, 'pump_manual', summaryPage({ title: '泵浦操作手冊', source: 'pump_manual.docx', docType: 'Guide', lang: 'zh',
      body: '泵浦的操作方式與每月保養步驟,參見 [[entities/a53]] 的設定說明與警示燈號。', entities: ['a53'] }));
    writeEntity(ws, 'a53', entityPage({ name: 'A53 控制器', backlinks: ['pump_manual'] }));
    writeFile(path.join(ws, 'sources', 'pump_manual.docx'), docx(['泵浦規格']));
    // One built document's converted text and one waiting to be built.
    writeFile(path.join(ws, 'staging', 'pump_manual.md'), '---\nsource: pump_manual.docx\n---\n\n泵浦規格\n');
    writeFile(path.join(ws, 'staging', 'valve_notes.md'), '---\nsource: valve_notes.txt\n---\n\n閥門檢查\n');
    fs.writeFileSync(path.join(ws, '.pause'), '');
    // Another wiki folder with a link to nowhere.
    writeFile(path.join(ws, 'wiki_other', 'summaries', 'old.md'), summaryPage({ title: 'Old notes',
      body: 'An old note about the plant that points to [[entities/gone]] and says little more than that.' }));
  },
});

for (const [width, height] of SIZES) {
  for (const l of LANGS) {
    test(`${width}×${height} (${l}): the one-server setup reads as healthy and every disabled control says why`, async () => {
      const browser = await openBrowser({ width, height });
      try {
        const p = await browser.page();
        await p.goto(srv.base + '/#/chat');
        await setLang(p, l);
        await openScreen(p, 'backends');
        await p.waitForSelector('[data-backend=llamacpp] [data-state=external]');
        await sleep(300);
        const llama = '[data-backend=llamacpp]';
        assert(await p.isDisabled(`${llama} [data-act=start]`), 'Start is off while another server holds the address');
        await p.fill('#llama-model', 'tiny.gguf');
        assert(await p.isDisabled(`${llama} [data-act=start]`), 'a model name does not change that');
        const why = await p.textContent(`${llama} .why`);
        const url = srv.fake.url;
        assertEqual(why, l === 'zh' ? `另一個伺服器已在 ${url} 回應:系統直接使用它,不能從這裡啟動或停止。`
          : `Another server already answers at ${url}: it is used as it is and cannot be started or stopped from here.`);
        // PyTorch: no red text for the default; the chat is named by who answers it.
        const pt = await p.$eval('[data-backend=pytorch]', (c) => ({ err: c.querySelector('.error-text').textContent, note: c.querySelector('.pt-note').textContent }));
        assertEqual(pt.err, '', 'no error on the PyTorch card');
        if (pt.note) assert(pt.note.includes('llama.cpp'), `the note names who answers: ${pt.note}`);
        assertEqual(await p.textContent('[data-role=chat]'), 'llama.cpp');
        assertEqual(await p.textContent('[data-role-now=chat]'), l === 'zh' ? '設定為 PyTorch,它執行後會改由它回答' : 'set to PyTorch, which takes over once it runs');
        assertEqual(await p.$$eval('.backends .error-text', (e) => e.map((x) => x.textContent).filter(Boolean)), [], 'no red text anywhere');
        assertEqual(await unexplainedDisabled(p), [], 'backends');
        await shot(p, `backends-default-${width}x${height}-${l}`);
        for (const id of ['maint', 'doctypes', 'websearch', 'ocr', 'accounts', 'ingest']) {
          await openScreen(p, id);
          await sleep(400);
          assertEqual(await unexplainedDisabled(p), [], id);
        }
        await openScreen(p, 'maint');
        await p.waitForSelector('#merge-run');
        assert(await p.isDisabled('#merge-run'), 'no merge before a preview');
        assert((await p.textContent('.merge .why')).length > 5, 'the merge says why it waits');
        assertEqual(browser.problems, []);
      } finally {
        await browser.close();
      }
    });
  }
}

// A dialog opened on an entry, then the address changed: by typing it, or by Back.
const OPENERS = [
  ['enrich', async (p) => p.click('.maint-bar [data-act=enrich]')],
  ['delete', async (p) => p.click('.maint-bar [data-act=delete]')],
  ['preview', async (p) => p.click('.wiki-page [data-act=source]')],
];
const LEAVES = [
  ['address bar', async (p) => p.goto(srv.base + '/#/structure')],
  ['Back', async (p) => p.goBack()],
];

for (const [width, height] of SIZES) {
  test(`${width}×${height}: no dialog or backdrop outlives leaving by the address bar or Back`, async () => {
    const browser = await openBrowser({ width, height });
    try {
      const p = await browser.page();
      await p.goto(srv.base + '/#/chat');
      for (const l of LANGS) {
        await setLang(p, l);
        for (const [what, openIt] of OPENERS) {
          for (const [how, leave] of LEAVES) {
            await p.goto(srv.base + '/#/wiki/page?f=pump_manual.md');
            await p.waitForSelector('.maint-bar [data-act=delete]');
            await openIt(p);
            await p.waitForSelector('.dialog-back');
            await leave(p);
            await p.waitForSelector('.dialog-back', { state: 'detached', timeout: 2000 });
            // Nothing blocks the page: the menu answers a click.
            await p.click('.nav-link[data-screen=chat]', { timeout: 2000 });
            await p.waitForSelector('.nav-link[data-screen=chat][aria-current=page]');
            assert(fs.existsSync(path.join(srv.ws, 'wiki_default', 'summaries', 'pump_manual.md')), `${what}/${how}: nothing was deleted`);
          }
        }
      }
      await shot(p, `dialog-gone-${width}x${height}`);
      assertEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });
}

// The verdict counts what needs work: single-source pages need nothing; a dead link does.
const VERDICTS = [
  ['', 'ok', '健康', 'Healthy'],
  ['other', 'minor', '輕微問題', 'Minor issues'],
];
for (const [width, height] of SIZES) {
  test(`${width}×${height}: the health verdict is a badge in words, with what to do about each kind`, async () => {
    const browser = await openBrowser({ width, height });
    try {
      const p = await browser.page();
      await p.goto(srv.base + '/#/chat');
      for (const l of LANGS) {
        await setLang(p, l);
        await openScreen(p, 'health');
        for (const [tag, level, zh, en] of VERDICTS) {
          await p.selectOption('#hc-tag', tag);
          await p.click('#hc-run');
          await p.waitForFunction((want) => (document.querySelector('.hc-badge') || {}).dataset?.level === want
            && !document.querySelector('#hc-run').disabled, level);
          const badge = await p.$eval('.hc-badge', (b) => ({ text: b.textContent, bg: getComputedStyle(b).backgroundColor }));
          assertEqual(badge.text, l === 'zh' ? zh : en, `${tag || 'live'}`);
          assert(!/[\u{1F300}-\u{1FAFF}\u2600-\u27BF]/u.test(await p.textContent('.hc-grade')), 'no emoji in the verdict');
          assert(badge.bg !== 'rgba(0, 0, 0, 0)', 'the badge is coloured');
          const advice = await p.$$eval('.hc-indicators tr[data-indicator]', (rows) => Object.fromEntries(rows.map((r) =>
            [r.dataset.indicator, [Number(r.querySelector('.num').textContent), r.querySelector('.hc-advice').textContent]])));
          for (const [kind, [n, text]] of Object.entries(advice)) {
            assert(text.length > 3, `${kind}: no advice`);
            if (n === 0) assertEqual(text, l === 'zh' ? '不需要處理' : 'Nothing to do', kind);
          }
          if (!tag) {
            assertEqual(advice.single_source[0], 1, 'the one-document entity');
            assert(advice.single_source[1].startsWith(l === 'zh' ? '不需要處理' : 'Nothing to do'), advice.single_source[1]);
          } else {
            assertEqual(advice.dead_links[0], 1);
            assert(!advice.dead_links[1].startsWith(l === 'zh' ? '不需要' : 'Nothing'), 'a dead link asks for work');
          }
          await shot(p, `health-verdict-${tag || 'live'}-${width}x${height}-${l}`);
        }
      }
      assertEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });
}

for (const [width, height] of SIZES) {
  test(`${width}×${height}: the clear-queue confirmation says what it deletes, in both languages`, async () => {
    const browser = await openBrowser({ width, height });
    try {
      const p = await browser.page();
      await p.goto(srv.base + '/#/chat');
      for (const l of LANGS) {
        await setLang(p, l);
        await openScreen(p, 'ingest');
        await p.waitForSelector('.stats dd');
        await p.click('.card-head .danger');
        const text = await p.textContent('.dialog-body p');
        const want = l === 'zh'
          ? '清空佇列會永久刪除:待轉檔的 0 個檔案、待建置的 1 份轉檔文字、已建置的 1 份文件的轉檔文字,以及失敗清單的 0 筆。已建立的條目會保留頁面,但失去轉檔文字;原始檔與知識庫頁面不受影響。'
          : 'Clearing the queue deletes for good: 0 files waiting to be converted, 1 converted text waiting to be built, the converted text of 1 built document, and 0 failed items. Built entries keep their pages but lose their converted text; the kept originals and the wiki pages stay.';
        assertEqual(text, want);
        await shot(p, `clear-queue-${width}x${height}-${l}`);
        await p.click('.dialog button:not([data-confirm]):not(.icon-btn)');
        assert(fs.existsSync(path.join(srv.ws, 'staging', 'pump_manual.md')), 'cancel deletes nothing');
      }
      assertEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });
}

for (const [width, height] of SIZES) {
  test(`${width}×${height}: the chat's footer gives its timing in plain words`, async () => {
    const browser = await openBrowser({ width, height });
    try {
      const p = await browser.page();
      await p.goto(srv.base + '/#/chat');
      for (const l of LANGS) {
        await setLang(p, l);
        await p.fill('#chat-input', `泵浦多久保養 ${l} ${width}`);
        await p.press('#chat-input', 'Enter');
        await p.waitForFunction((n) => document.querySelectorAll('.msg.assistant .metrics').length >= n, l === 'zh' ? 1 : 2);
        const foot = await p.$$eval('.msg.assistant .metrics', (m) => m[m.length - 1].innerText.replace(/\s+/g, ' ').trim());
        const want = l === 'zh' ? /^\d+\.\d 秒後開始回答 共 \d+\.\d 秒$/ : /^first words after \d+\.\d s \d+\.\d s in all$/;
        assert(want.test(foot), `${l}: ${foot}`);
        await shot(p, `chat-footer-${width}x${height}-${l}`);
      }
      assertEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });
}

await run().finally(() => srv.stop());
