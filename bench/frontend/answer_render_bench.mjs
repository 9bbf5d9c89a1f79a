// The page's cost of showing a long streamed answer. kb-server runs with fake-llm as its
// chat backend, which sends a markdown answer of CHARS characters in DELTAS pieces; the
// page renders it as it streams (markdown, sanitising, at most one render per frame). The
// peer is the browser itself setting the same text as plain text in one go. Both are
// measured as main-thread task time (Chromium's Performance.getMetrics TaskDuration) in the
// same page, and the ratio is printed.
//
//   node bench/frontend/answer_render_bench.mjs [--chars 20000] [--deltas 2000] [--runs 3]
import { startServer, openBrowser, setLang } from '../../tests/ui/harness.mjs';

const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const CHARS = arg('chars', 20000);
const DELTAS = arg('deltas', 2000);
const RUNS = arg('runs', 3);

function answerText(chars) {
  const blocks = [];
  let n = 0;
  let i = 0;
  while (n < chars) {
    const b = i % 4 === 0 ? `## Section ${i}\n\nThe pump **P${i}** runs at ${i * 10} rpm and needs a check every ${i % 9 + 1} days.`
      : i % 4 === 1 ? `- item ${i} of the list\n- another point with \`code ${i}\`\n- a third point`
        : i % 4 === 2 ? `| part | value |\n| --- | --- |\n| seal ${i} | ${i * 3} mm |`
          : `A plain paragraph number ${i} that explains the settings in some detail, with words enough to wrap.`;
    blocks.push(b);
    n += b.length + 2;
    i++;
  }
  return blocks.join('\n\n').slice(0, chars);
}

const text = answerText(CHARS);
const srv = await startServer({
  script: { rules: [{ path: '/v1/chat/completions', contains: ['BENCHQ'], replies: [{ content: text, pieces: DELTAS, delay_ms: 1 }] }] },
});
const browser = await openBrowser();
const page = await browser.page();
const cdp = await browser.context.newCDPSession(page);
await cdp.send('Performance.enable');
const metric = async (name) => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === name).value;
const taskSeconds = () => metric('TaskDuration');

await page.goto(srv.base + '/#/chat');
await page.waitForSelector('#chat-input');
await setLang(page, 'en');  // an English answer is passed through piece by piece

const streamed = [];
const plain = [];
for (let r = 0; r < RUNS; r++) {
  await page.click('.conv-head button');
  const t0 = await taskSeconds();
  await page.fill('#chat-input', `BENCHQ run ${r}`);
  await page.press('#chat-input', 'Enter');
  await page.waitForSelector('.msg.assistant .msg-foot .metrics', { timeout: 120000 });
  streamed.push((await taskSeconds()) - t0);
  const shown = await page.textContent('.msg.assistant .answer');
  if (shown.length < CHARS * 0.6) throw new Error(`answer shown is ${shown.length} characters`);

  const p0 = await taskSeconds();
  await page.evaluate((t) => new Promise((resolve) => {
    const d = document.createElement('div');
    document.querySelector('.messages').appendChild(d);
    d.textContent = t;
    void d.offsetHeight;
    requestAnimationFrame(() => resolve());
  }), text);
  plain.push((await taskSeconds()) - p0);
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const s = median(streamed);
const p = median(plain);
console.log(`answer of ${text.length} characters in ${DELTAS} deltas, ${RUNS} runs (main-thread task time, median)`);
console.log(`  streamed markdown render : ${(s * 1000).toFixed(1)} ms`);
console.log(`  plain text in one go     : ${(p * 1000).toFixed(1)} ms`);
console.log(`  ratio                    : ${(s / p).toFixed(1)}`);
if (browser.problems.length) console.log('  problems:', browser.problems);
await browser.close();
srv.stop();
