// The backends screen's machine and settings parts: the host panel; the recommended
// models with their fit light and a one-click download from the hub stand-in up to 100 %;
// the enabled backends and the role assignment; the cloud settings with the key kept
// write-only and a test call to the LLM stand-in. Skipped while this server has no
// recommendations route.
import path from 'node:path';
import { startServer, startHub, openBrowser, shot, setLang, test, run, assert, assertEqual, needRoute, tempDir, writeFile } from './harness.mjs';
import { chatRule } from './fixtures.mjs';

const dir = tempDir('backends');
const hub = await startHub(dir, { repos: { 'org/tiny': { files: [{ path: 'tiny-Q4.gguf', size: 400000, rate: 200000 }] } } });
writeFile(path.join(dir, 'config', 'recommended_models.json'), JSON.stringify([
  { name: 'Tiny chat', repo_id: 'org/tiny', file: 'tiny-Q4.gguf', size_gb: 0.4, description: 'A small model' },
  { name: 'Huge', repo_id: 'org/huge', file: 'huge-Q4.gguf', size_gb: 300 },
]));
const srv = await startServer({
  dir,
  env: { KB_HF_ENDPOINT: hub.url, KB_GPU_MEMORY_GB: '8', KB_MODEL_DIR: path.join(dir, 'models') },
  script: { rules: [chatRule('', { content: 'OK' })] },
});
await needRoute(srv, '/api/llm/recommended');
const browser = await openBrowser();
const page = await browser.page();
const status = async () => (await fetch(srv.base + '/api/llm/status?light=1')).json();

test('the host panel names the processor, memory and model disk', async () => {
  await page.goto(srv.base + '/#/backends');
  await page.waitForSelector('.host:not([hidden]) .host-info dd');
  const text = await page.textContent('.host-info');
  assert(text.includes('處理器') && /GB/.test(text), `host panel: ${text}`);
  await shot(page, 'backends-host-zh', '.host');
  await setLang(page, 'en');
  await page.waitForSelector('.host-info dt:has-text("Processor")');
  await shot(page, 'backends-host-en', '.host');
  await setLang(page, 'zh');
  assertEqual(browser.problems, []);
});

test('recommended models show their fit light, and one click downloads one to 100 %', async () => {
  await page.waitForSelector('.recommended:not([hidden]) tr[data-model="tiny-Q4.gguf"]');
  assertEqual(await page.getAttribute('tr[data-model="tiny-Q4.gguf"] .fit', 'data-fit'), 'green');
  assertEqual(await page.getAttribute('tr[data-model="huge-Q4.gguf"] .fit', 'data-fit'), 'red');
  assert((await page.getAttribute('tr[data-model="huge-Q4.gguf"] .fit', 'title')).includes('8'), 'the numbers behind the light');
  await shot(page, 'backends-recommended-zh', '.recommended');
  await page.click('tr[data-model="tiny-Q4.gguf"] [data-act=download]');
  await page.waitForSelector('[data-download=downloading], [data-download=done]');
  await page.waitForSelector('[data-download=done]', { timeout: 20000 });
  assertEqual(await page.getAttribute('.download-progress [role=progressbar]', 'aria-valuenow'), '100');
  await page.waitForSelector('tr[data-model="tiny-Q4.gguf"] [data-state=downloaded]');
  await shot(page, 'backends-recommended-done-zh', '.recommended');
  await setLang(page, 'en');
  await shot(page, 'backends-recommended-en', '.recommended');
  await setLang(page, 'zh');
  await page.waitForSelector('.local-models tr[data-model="tiny-Q4.gguf"]');
  assertEqual(browser.problems, []);
});

test('backends are enabled and roles assigned through the server', async () => {
  await page.waitForSelector('#enable-cloud');
  const before = (await status()).cloud.enabled;
  await page.click('#enable-cloud');
  await page.waitForFunction(async (was) => (await (await fetch('/api/llm/status?light=1')).json()).cloud.enabled !== was, before);
  await page.selectOption('#assign-chat', 'llamacpp');
  await page.waitForFunction(async () => (await (await fetch('/api/llm/status?light=1')).json()).roles.chat === 'llamacpp');
  await page.waitForFunction(() => String((document.querySelector('[data-role=chat]') || {}).textContent) === 'llama.cpp');
  await shot(page, 'backends-roles-zh', '.roles');
  assertEqual(browser.problems, []);
});

test('the cloud settings test the connection and never show the key back', async () => {
  await page.waitForSelector('.cloud-settings:not([hidden]) #cloud-key');
  await page.fill('#cloud-url', srv.fake.url + '/v1');
  await page.fill('#cloud-model', 'cloud-model-1');
  await page.fill('#cloud-key', 'sk-ui-secret-42');
  await page.click('.cloud-settings button >> text=測試連線');
  await page.waitForFunction(() => String((document.querySelector('.cloud-test') || {}).textContent).includes('OK'), null, { timeout: 20000 });
  await page.click('.cloud-settings button[type=submit]');
  await page.waitForSelector('#cloud-key-clear');
  assertEqual(await page.inputValue('#cloud-key'), '', 'the key is not shown back');
  const saved = await (await fetch(srv.base + '/api/llm/cloud-config')).text();
  assert(saved.includes('cloud-model-1') && !saved.includes('sk-ui-secret-42'), `saved, without the key: ${saved}`);
  assert(!(await page.content()).includes('sk-ui-secret-42'), 'the key is nowhere in the page');
  await shot(page, 'backends-cloud-zh', '.cloud-settings');
  assertEqual(browser.problems, []);
});

await run().finally(async () => { await browser.close(); srv.stop(); hub.stop(); });
