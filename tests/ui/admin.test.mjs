// The administration screens of a kb-server copy run from a temporary program folder, with
// the llama.cpp stand-in as its llama-server: the backend cards (start from the card, loading
// then ready, stop), the reports list (view, download, delete), the OCR model and test, and
// the web-search policy with its write-only key and the preview lock.
import fs from 'node:fs';
import path from 'node:path';
import { summaryPage, writeSummary } from './fixtures.mjs';
import { BIN, startServer, openBrowser, shot, setLang, tempDir, freePort, writeFile, test, run, assert, assertEqual, sleep }
  from './harness.mjs';

// The program folder: the server copy, the stand-in as llama/bin/llama-server, the page and
// resources linked in; the GGUF model in the model folder.
const dir = tempDir('admin');
const prog = path.join(dir, 'prog');
fs.mkdirSync(path.join(prog, 'llama', 'bin'), { recursive: true });
fs.copyFileSync(path.join(BIN, 'kb-server'), path.join(prog, 'kb-server'));
fs.copyFileSync(path.join(BIN, 'fake-llama-server'), path.join(prog, 'llama', 'bin', 'llama-server'));
fs.chmodSync(path.join(prog, 'kb-server'), 0o755);
fs.chmodSync(path.join(prog, 'llama', 'bin', 'llama-server'), 0o755);
// The server's copy keeps its resource folders and the modules it opens beside it.
for (const entry of ['static', 'Logo', 'skills', 'auth', 'Model', 'kb-ocr-engine.so', 'kb-report-pdf.so']) {
  if (fs.existsSync(path.join(BIN, entry))) fs.symlinkSync(fs.realpathSync(path.join(BIN, entry)), path.join(prog, entry));
}
const models = path.join(dir, 'models');
writeFile(path.join(models, 'gguf', 'qwen.gguf'), 'GGUF');
if (fs.existsSync(path.join(BIN, 'Model', 'ocr'))) fs.symlinkSync(fs.realpathSync(path.join(BIN, 'Model', 'ocr')), path.join(models, 'ocr'));
const llamaPort = await freePort();
// Loads for about two seconds with its progress in the log, then answers /health.
writeFile(path.join(dir, 'llama_script.json'), JSON.stringify({
  models: { 'qwen.gguf': { ready_ms: 2000, log: [[0, 'llama_model_loader: loading model'], [300, 'load_tensors: offloading']] } },
}));

const REPORT = '20261216_101500_Pump_review';
const srv = await startServer({
  exe: path.join(prog, 'kb-server'),
  dir,
  env: {
    KB_MODEL_DIR: models, FAKE_LLAMA_SCRIPT: path.join(dir, 'llama_script.json'),
    KB_LLM_SERVER_URL: `http://127.0.0.1:${llamaPort}`, KB_LLAMA_SERVER_BIN: path.join(dir, 'no-such-llama-server'),
    KB_LOG_DIR: path.join(dir, 'logs'), KB_WEBSEARCH_PREVIEW: '0',
  },
  prepare(ws) {
    writeSummary(ws, 'pump_manual', summaryPage({ title: 'Pump manual', source: 'pump_manual.pdf', body: 'How to run the pump.' }));
    const reports = path.join(ws, 'reports');
    writeFile(path.join(reports, `${REPORT}.docx`), 'PK-word');
    writeFile(path.join(reports, `${REPORT}.pdf`), '%PDF-1.4 pdf');
    writeFile(path.join(reports, `${REPORT}.json`), JSON.stringify({
      title: 'Pump review', topic: 'Pumps', summary: 'The pumps are fine.', lang: 'en',
      sections: [{ heading: 'Findings', body: 'Seal **wear** is low.', bullets: ['Check yearly'] },
        { heading: 'Comparison', table: { headers: ['Model', 'Flow | max'], rows: [['P1', '5 m³/h'], ['P2']] } }],
      sources: ['pump_manual'],
    }));
  },
});
const browser = await openBrowser();
const page = await browser.page();

async function open(id) {
  if (!(await page.$('#app .nav'))) await page.goto(`${srv.base}/#/${id}`);
  else await page.evaluate((h) => { location.hash = h; }, `#/${id}`);
  await page.waitForSelector(`.nav-link[data-screen=${id}][aria-current=page]`, { state: 'attached' });
}

const llama = '[data-backend=llamacpp]';

test('the llama.cpp card starts the stand-in from the card, shows it loading, then ready, and stops it', async () => {
  await open('backends');
  await page.waitForSelector(`${llama} [data-state=stopped]`);
  await page.waitForSelector('[data-backend=pytorch] [data-state]');
  await page.waitForSelector('[data-backend=cloud] [data-state]');
  await shot(page, 'backends-stopped-zh');
  await page.fill('#llama-model', 'qwen.gguf');
  await page.fill('#llama-ctx', '4096');
  await page.click(`${llama} [data-act=start]`);
  await page.waitForSelector(`${llama} [data-state=loading]`, { timeout: 5000 });
  await shot(page, 'backends-loading-zh');
  await page.waitForSelector(`${llama} [data-state=ready]`, { timeout: 15000 });
  assert((await page.textContent(llama)).includes('qwen.gguf'), 'the card names the model it serves');
  await shot(page, 'backends-ready-zh');
  await setLang(page, 'en');
  await page.waitForFunction(() => document.querySelector('[data-backend=llamacpp] [data-state]').textContent === 'ready');
  await shot(page, 'backends-ready-en');
  await setLang(page, 'zh');
  const st = await (await fetch(`${srv.base}/api/llm/status?light=1`)).json();
  assertEqual(st.llamacpp.current_model, 'qwen.gguf');
  assertEqual(st.llamacpp.running_params.ctx, 4096);
  await page.click(`${llama} [data-act=stop]`);
  await page.waitForSelector(`${llama} [data-state=stopped]`, { timeout: 10000 });
  assertEqual(browser.problems, []);
});

test('a failed start shows the reason on the card', async () => {
  await page.fill('#llama-model', 'missing.gguf');
  await page.click(`${llama} [data-act=start]`);
  await page.waitForSelector('.notice.error');
  assert((await page.textContent('.notice.error')).includes('missing.gguf'), 'the refusal names the model');
  assertEqual(browser.problems.filter((p) => !/status of 404/.test(p)), []);
  browser.problems.length = 0;
});

test('a hub download from its GGUF file list, with the progress bar polled up to 100 %', async () => {
  // The model-store routes are stand-ins here, answering as the backends screen expects.
  const p = await browser.context.newPage();
  let step = -1;
  const states = [{ percent: 0, downloaded_gb: 0 }, { percent: 40, downloaded_gb: 0.4 }, { percent: 80, downloaded_gb: 0.8 },
                  { percent: 100, downloaded_gb: 1, status: 'done' }];
  let local = [];
  let asked = null;
  await p.route('**/api/llm/gguf-models', (r) => r.fulfill({ json: { models: local, mmproj: [] } }));
  await p.route('**/api/llm/models', (r) => r.fulfill({ json: { models: [] } }));
  await p.route('**/api/llm/gguf-list', (r) => r.fulfill({ json: { files: [{ file: 'tiny-Q4.gguf', size_gb: 1 }] } }));
  await p.route('**/api/llm/gguf-download', (r) => { asked = r.request().postDataJSON(); step = 0;
    return r.fulfill({ json: { started: true, name: 'tiny-Q4', files: ['tiny-Q4.gguf'], total_gb: 1 } }); });
  await p.route('**/api/llm/download-status', (r) => {
    if (step < 0) return r.fulfill({ json: { status: 'idle', repo: null, name: null, percent: null, total_gb: null, downloaded_gb: null, error: null } });
    const s = states[Math.min(step++, states.length - 1)];
    if (s.status === 'done') local = [{ file: 'tiny-Q4.gguf', label: 'tiny-Q4', size_gb: 1, shards: 1 }];
    return r.fulfill({ json: Object.assign({ status: 'downloading', repo: 'org/tiny', name: 'tiny-Q4', total_gb: 1, error: null }, s) });
  });
  await p.goto(srv.base + '/#/backends');
  await p.waitForSelector('.model-store:not([hidden]) .local-models');
  await p.fill('#ms-repo', 'org/tiny');
  await p.click('.model-store button >> text=列出 GGUF 檔');
  await p.click('[data-file="tiny-Q4.gguf"] button');
  await p.waitForSelector('[data-download=downloading]');
  await shot(p, 'backends-download-zh');
  await p.waitForSelector('[data-download=done]', { timeout: 10000 });
  assertEqual(await p.getAttribute('.download-progress [role=progressbar]', 'aria-valuenow'), '100');
  assertEqual(asked, { repo_id: 'org/tiny', token: '', filename: 'tiny-Q4.gguf' });
  await p.waitForSelector('.local-models tr[data-model="tiny-Q4.gguf"]');
  assert(await p.$('#llama-models option[value="tiny-Q4.gguf"]'), 'the downloaded model is offered on the card');
  await p.close();
  assertEqual(browser.problems, []);
});

test('the cloud settings keep the key write-only, test the connection and assign roles', async () => {
  // The cloud and role routes are stand-ins here, answering as the backends screen expects.
  const p = await browser.context.newPage();
  const sent = {};
  let hasKey = false;
  await p.route('**/api/llm/cloud-config', (r) => {
    if (r.request().method() === 'POST') { sent.config = r.request().postDataJSON(); hasKey = hasKey || !!sent.config.api_key; }
    return r.fulfill({ json: { base_url: 'https://cloud.invalid/v1', model: 'm1', has_key: hasKey, provider: 'openai', use_for_build: false, use_for_chat: false } });
  });
  await p.route('**/api/llm/cloud-test', (r) => { sent.test = r.request().postDataJSON(); return r.fulfill({ json: { ok: true, reply: 'OK', model: 'm1' } }); });
  await p.route('**/api/llm/assign', (r) => { sent.assign = r.request().postDataJSON(); return r.fulfill({ json: { roles: { build: 'llamacpp', chat: 'cloud' } } }); });
  await p.goto(srv.base + '/#/backends');
  await p.waitForSelector('.cloud-settings:not([hidden]) #cloud-key');
  await p.fill('#cloud-key', 'sk-cloud-secret');
  await p.click('.cloud-settings button >> text=測試連線');
  await p.waitForFunction(() => document.querySelector('.cloud-test').textContent.includes('OK'));
  assertEqual(sent.test, { base_url: 'https://cloud.invalid/v1', model: 'm1', api_key: 'sk-cloud-secret' });
  await p.click('.cloud-settings button[type=submit]');
  await p.waitForSelector('#cloud-key-clear');
  assertEqual(sent.config.api_key, 'sk-cloud-secret');
  assertEqual(await p.inputValue('#cloud-key'), '', 'the key is not shown back');
  assert(!(await p.content()).includes('sk-cloud-secret'), 'the key is nowhere in the page');
  await p.selectOption('#assign-chat', 'cloud');
  await p.waitForFunction(() => document.querySelector('.notice'));
  assertEqual(sent.assign, { role: 'chat', backend: 'cloud' });
  await p.close();
  assertEqual(browser.problems, []);
});

test('entry maintenance from the page view: summary editor with a live preview, re-analysis and delete', async () => {
  // The maintenance routes are stand-ins here, answering as the page view expects.
  const p = await browser.context.newPage();
  const bodies = {};
  await p.route('**/api/wiki/reanalyze', (r) => {
    const b = r.request().postDataJSON();
    if (!b.file) return r.fulfill({ status: 400, json: { error: '要指定 file 或 all' } });
    bodies.reanalyze = b;
    return r.fulfill({ json: { ok: true, queued: [b.file], queued_count: 1, skipped: [], backup: '20261216_163000', converting: true } });
  });
  await p.route('**/api/wiki/save', (r) => { bodies.save = r.request().postDataJSON(); return r.fulfill({ json: { ok: true } }); });
  await p.route('**/api/wiki/delete', (r) => r.fulfill({ json: { ok: true, file: 'pump_manual.md', removed: ['summaries/pump_manual.md', 'staging/pump_manual.md'], orphans: [] } }));
  await p.goto(srv.base + '/#/wiki/page?f=pump_manual.md');
  await p.waitForSelector('.maint-bar:not([hidden]) [data-act=edit]');
  await p.click('[data-act=edit]');
  await p.fill('#mt-summary', 'The pump runs **dry** never.');
  await p.waitForSelector('.mt-preview strong');
  assertEqual(await p.textContent('.mt-preview strong'), 'dry', 'the preview follows the typing');
  await shot(p, 'wiki-edit-zh');
  await p.click('.dialog button[type=submit]');
  await p.waitForSelector('.dialog', { state: 'detached' });
  assertEqual(bodies.save.file, 'pump_manual.md');
  assertEqual([bodies.save.data.title, bodies.save.data.summary, bodies.save.data.doc_type], ['Pump manual', 'The pump runs **dry** never.', 'Guide']);
  await p.click('[data-act=reanalyze]');
  assert((await p.textContent('.dialog')).includes('Pump manual'), 'the confirmation names the entry');
  await p.click('.dialog [data-confirm]');
  await p.waitForSelector('.dialog .backup-folder');
  assertEqual(await p.textContent('.dialog .backup-folder'), 'deleted/20261216_163000/');
  assert((await p.textContent('.dialog')).includes('轉檔'), 'conversion comes first');
  await p.keyboard.press('Escape');
  await p.goto(srv.base + '/#/wiki/page?f=pump_manual.md');
  await p.click('[data-act=delete]');
  await p.click('.dialog [data-confirm]');
  await p.waitForSelector('.dialog .removed li');
  assertEqual(await p.$$eval('.dialog .removed li', (x) => x.map((li) => li.textContent)), ['summaries/pump_manual.md', 'staging/pump_manual.md']);
  await p.close();
  assertEqual(browser.problems, []);
});

test('the reports list: content view, Word and PDF downloads, delete naming the files', async () => {
  await open('reports');
  await page.waitForSelector(`tr[data-stem="${REPORT}"]`);
  assertEqual((await page.textContent(`tr[data-stem="${REPORT}"] td`)).trim(), 'Pump review');
  const links = await page.$$eval(`tr[data-stem="${REPORT}"] a`, (a) => a.map((x) => [x.textContent, x.getAttribute('href')]));
  assertEqual(links, [['Word', `/api/report/file?f=${REPORT}.docx`], ['PDF', `/api/report/file?f=${REPORT}.pdf`]]);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click(`tr[data-stem="${REPORT}"] a >> text=PDF`)]);
  assertEqual(fs.readFileSync(await download.path(), 'utf8'), '%PDF-1.4 pdf');
  await shot(page, 'reports-zh');
  await page.click(`tr[data-stem="${REPORT}"] button >> text=檢視內容`);
  await page.waitForSelector('.report-content strong');
  assertEqual(await page.textContent('.report-content strong'), 'wear');
  assert((await page.textContent('.report-content h2')).includes('Findings'));
  // The comparison table under its heading, rows filled to the headers.
  const table = await page.$$eval('.report-content h2:has-text("Comparison") + table tr',
    (rows) => rows.map((r) => [...r.children].map((c) => c.textContent.trim())));
  assertEqual(table, [['Model', 'Flow | max'], ['P1', '5 m³/h'], ['P2', '']]);
  await page.keyboard.press('Escape');
  await setLang(page, 'en');
  await shot(page, 'reports-en');
  await page.click(`tr[data-stem="${REPORT}"] button.danger`);
  const ask = await page.textContent('.dialog');
  assert(ask.includes('Word') && ask.includes('PDF') && !ask.includes(`${REPORT}.pdf`), `the confirmation names the files by kind: ${ask}`);
  await page.click('.dialog [data-confirm]');
  await page.waitForSelector(`tr[data-stem="${REPORT}"]`, { state: 'detached' });
  assert(!fs.existsSync(path.join(srv.ws, 'reports', `${REPORT}.pdf`)), 'the files are gone');
  await setLang(page, 'zh');
  assertEqual(browser.problems, []);
});

test('the OCR screen: model choice with availability, and a test run on a drawn sample', async () => {
  await open('ocr');
  await page.waitForSelector('.ocr-choices li');
  const choices = await page.$$eval('.ocr-choices li', (x) => x.map((li) => [li.dataset.model, !!li.querySelector('.yes')]));
  assertEqual(choices, [['small', true], ['medium', false]], 'model choices with their availability');
  assert((await page.textContent('.ocr-effect')).includes('Tesseract'), 'the screen says what reads the pages');
  assert(await page.isDisabled('#ocr-run-medium'), 'a missing model cannot run');
  await shot(page, 'ocr-zh');
  // A sample picture drawn in the page itself.
  const png = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 360; c.height = 80;
    const g = c.getContext('2d');
    g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height);
    g.fillStyle = '#000'; g.font = '40px sans-serif'; g.fillText('PUMP 42', 20, 55);
    return c.toDataURL('image/png').split(',')[1];
  });
  await page.setInputFiles('#ocr-file', { name: 'sample.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
  await page.fill('#ocr-truth', 'PUMP 42');
  await page.click('.ocr button.primary');
  await page.waitForSelector('.ocr-run .accuracy', { timeout: 45000 });
  const ran = await page.$$eval('.ocr-run', (x) => x.map((r) => r.dataset.model));
  assertEqual(ran, ['small'], 'one result per chosen model');
  assert(/\d/.test(await page.textContent('.ocr-run .accuracy strong')), 'the accuracy against the pasted text');
  assert((await page.textContent('.ocr-run .stats')).includes('s'), 'the time of the run');
  // Every part of the result is an element: no absent part shows as the text "null".
  assert(!(await page.textContent('.ocr-run')).includes('null'), await page.textContent('.ocr-run'));
  assert(!(await page.textContent('[data-in-use]')).match(/^(small|medium)$/), 'the model in use by its label');
  await setLang(page, 'en');
  await shot(page, 'ocr-en');
  await setLang(page, 'zh');
  assertEqual(browser.problems, []);
});

test('the web-search policy: the key is write-only, blocklist and limits saved', async () => {
  await open('websearch');
  await page.waitForSelector('#wp-key');
  assertEqual(await page.getAttribute('[data-key-state]', 'data-key-state'), 'unset');
  await page.fill('#wp-key', 'sk-web-secret');
  await page.fill('#wp-blocklist', 'example.com\n  bad.example  \n');
  await page.fill('#wp-max-results', '3');
  await page.click('.web-policy button[type=submit]');
  await page.waitForSelector('[data-key-state=set]');
  assertEqual(await page.inputValue('#wp-key'), '', 'the key is never shown back');
  assert(!(await page.content()).includes('sk-web-secret'), 'the key is nowhere in the page');
  const p = await (await fetch(`${srv.base}/api/web-policy`)).json();
  assertEqual([p.api_key, p.blocklist, p.max_results], [true, ['example.com', 'bad.example'], 3]);
  // Saving again without typing a key keeps the stored one.
  await page.fill('#wp-max-chars', '150');
  await page.click('.web-policy button[type=submit]');
  await page.waitForFunction(async () => (await (await fetch('/api/web-policy')).json()).max_query_chars === 150);
  assertEqual((await (await fetch(`${srv.base}/api/web-policy`)).json()).api_key, true);
  await shot(page, 'websearch-zh');
  await setLang(page, 'en');
  await shot(page, 'websearch-en');
  await setLang(page, 'zh');
  assertEqual(browser.problems, []);
});

await run().finally(async () => { await browser.close(); srv.stop(); });
