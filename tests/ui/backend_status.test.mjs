// What the page says about the backends when one of them is away: the ingest panel names
// the backend the build really calls and says a waiting document waits for it, with no
// estimate that cannot come true; the backends screen shows a llama.cpp server someone else
// started as running (not as a missing executable), and the backend that answers the chat
// while its own does not.
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, freePort, writeFile, sleep } from './harness.mjs';
import path from 'node:path';

const dead = async () => `http://127.0.0.1:${await freePort()}`;

test('the ingest panel: a document waits for the build backend, which it names, with no estimate', async () => {
  const srv = await startServer({
    env: { KB_LLM_SERVER_URL: await dead() },  // the build backend (llama.cpp) is away; PyTorch answers
    prepare(ws) {
      writeFile(path.join(ws, 'staging', 'pump_notes.md'), '---\nsource: pump_notes.txt\n---\n\n泵浦每月保養一次。\n');
      // Past builds of this tag, so the status has a mean build time to estimate from.
      writeFile(path.join(ws, 'metrics.csv'), '\ufefftimestamp,model_tag,source,out_chars,completion_tokens,prompt_tokens,' +
        'elapsed_sec,ttft_sec,tok_per_sec,finish_reason\r\n2026-01-01T00:00:00,default,a.txt,10,5,5,5.0,,,stop\r\n');
    },
  });
  const browser = await openBrowser();
  try {
    const p = await browser.page();
    await p.goto(srv.base + '/#/ingest');
    for (const [l, words] of [['zh', ['llama.cpp', '沒有回應']], ['en', ['llama.cpp', 'not answering']]]) {
      await setLang(p, l);
      await p.waitForSelector('.build-backend[data-backend=llamacpp]');
      const backend = await p.textContent('.build-backend');
      for (const w of words) assert(backend.includes(w), `${l}: ${backend}`);
      assert(!/pytorch/i.test(backend), `${l}: the chat's backend named as the build's: ${backend}`);
      const waiting = await p.textContent('.stage .waiting');
      assertEqual(waiting, l === 'zh' ? '等待建置後端 llama.cpp 回應' : 'Waiting for the build backend llama.cpp to answer');
      const panel = await p.textContent('.stage:has-text("' + (l === 'zh' ? '建置' : 'Build') + '")');
      assert(!/預估剩餘|left/.test(panel), `${l}: an estimate while nothing builds: ${panel}`);
      await shot(p, `ingest-waiting-${l}`);
    }
    const status = await (await fetch(srv.base + '/api/status')).json();
    assertEqual(status.build.backend, 'llamacpp');
    assertEqual(status.build.healthy, false);
    assertEqual(status.llm_pending, ['pump_notes.md']);
    assertEqual(browser.problems, []);
  } finally {
    await browser.close();
    srv.stop();
  }
});

test('the backends screen: an outside llama.cpp is running, and the chat is seen answering from it', async () => {
  const srv = await startServer({ env: { KB_PYTORCH_LLM_URL: await dead() } });  // the chat's own backend is away
  const browser = await openBrowser({ width: 1366, height: 900 });
  try {
    const p = await browser.page();
    await p.goto(srv.base + '/#/backends');
    await p.waitForSelector('.backend-cards .card [data-state]');
    await sleep(300);
    const states = await p.$$eval('.backend-cards .card [data-state]', (s) => s.map((x) => x.dataset.state));
    assertEqual(states.slice(0, 2), ['external', 'stopped'], 'llama.cpp, PyTorch');
    const llama = await p.textContent('.backend-cards .card:first-child');
    for (const wrong of ['找不到 llama-server', '未啟用']) assert(!llama.includes(wrong), `llama.cpp card says ${wrong}: ${llama}`);
    assertEqual(await p.textContent('[data-role=chat]'), 'llama.cpp', 'the grid names the backend that answers');
    assertEqual(await p.textContent('[data-role-now=chat]'), '設定為 PyTorch,它執行後會改由它回答');
    await shot(p, 'backends-outside-zh');
    await setLang(p, 'en');
    assertEqual(await p.textContent('[data-role-now=chat]'), 'set to PyTorch, which takes over once it runs');
    await shot(p, 'backends-outside-en');
    assertEqual(browser.problems, []);
  } finally {
    await browser.close();
    srv.stop();
  }
});

await run();
