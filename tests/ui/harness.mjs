// Browser-test support: a kb-server with fake-llm as its backend on free loopback ports in
// a temporary workspace, Debian's Chromium driven by playwright-core with a fresh profile,
// a guard that fails any request leaving loopback and any console error, screenshots, and
// a tiny sequential test runner.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const BIN = process.env.KB_BIN_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build/bin');
export const SHOTS = process.env.KB_UI_SHOTS || path.join(BIN, '..', 'ui-shots');
// Requests a test makes on purpose that the server refuses (a page a restricted viewer may
// not read): the browser logs them, and the test that makes them lists them here.
export const EXPECTED_404 = new Set();
export const PROBED_BY_POST = new Set();
const CHROMIUM = process.env.KB_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Temporary folders of this run: removed when the run ends with every test passed, kept
// (and named) for a look when one failed.
const madeDirs = [];
export function tempDir(tag) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `kb-ui-${tag}-`));
  madeDirs.push(dir);
  return dir;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function writeFile(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

const children = new Set();
let keepDirs = false;
process.on('exit', () => {
  for (const c of children) { try { c.kill('SIGKILL'); } catch (e) { /* gone */ } }
  if (keepDirs) {
    for (const d of madeDirs) if (fs.existsSync(d)) console.log(`kept ${d}`);
    return;
  }
  for (const d of madeDirs) { try { fs.rmSync(d, { recursive: true, force: true }); } catch (e) { /* in use */ } }
});

function startChild(cmd, args, opts) {
  const child = spawn(cmd, args, Object.assign({ stdio: ['ignore', 'pipe', 'pipe'] }, opts));
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

// A stand-in program of tests/fakes on a free port with its script; resolves to its URL.
async function startStandIn(program, dir, script) {
  const file = path.join(dir, `${program}-script.json`);
  fs.writeFileSync(file, JSON.stringify(script));
  const child = startChild(path.join(BIN, program), ['--port', '0', '--script', file]);
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${program} did not start`)), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.on('exit', (code) => reject(new Error(`${program} ended (${code})`)));
  });
  return { url: `http://127.0.0.1:${port}`, stop: () => child.kill('SIGTERM') };
}

// fake-llm on a free port, with its script (see tests/fakes/fake_llm/README.md).
export async function startFake(dir, script) {
  const { url, stop } = await startStandIn('fake-llm', dir, script);
  return {
    url, stop,
    requests: async () => (await fetch(`${url}/__fake/requests`)).json(),
    clientGone: async () => (await (await fetch(`${url}/__fake/closed`)).json()).client_gone,
  };
}

// fake-hub, the model-hub stand-in (see tests/fakes/fake_hub/README.md).
export async function startHub(dir, script) {
  const hub = await startStandIn('fake-hub', dir, script);
  return Object.assign(hub, { release: () => fetch(`${hub.url}/__fake/release`, { method: 'POST' }) });
}

// kb-server with the fake as build and chat backend; `prepare(ws)` fills the workspace first.
// `exe` runs another kb-server file (a copy in a program folder of its own); `dir` is the
// temporary folder to use, when the caller has set it up already.
export async function startServer({ script = { rules: [] }, prepare, env = {}, args = [], exe, dir: given } = {}) {
  const dir = given || tempDir('srv');
  const ws = path.join(dir, 'ws');
  fs.mkdirSync(ws, { recursive: true });
  if (prepare) prepare(ws);
  const fake = await startFake(dir, script);
  const port = await freePort();
  const childEnv = Object.assign({}, process.env, {
    KB_CONFIG_DIR: path.join(dir, 'config'), KB_BIND_HOST: '127.0.0.1', KB_LLM_SERVER_URL: fake.url,
    KB_PYTORCH_LLM_URL: fake.url, KB_BUILD_BACKEND: 'llamacpp', KB_CHAT_BACKEND: 'pytorch', KB_AUTH: '0',
    KB_LANG: 'zh', HOME: path.join(dir, 'home'),
  }, env);
  for (const k of ['KB_WORKSPACES_ROOT', 'MODEL_TAG', 'KB_ENV', 'KB_CHAT_HISTORY_TURNS', 'KB_CHAT_KEEP', 'CHUNKED_INGEST',
                   'KB_ADMIN_PASSWORD', 'KB_MAX_UPLOAD_MB']) if (!(k in env)) delete childEnv[k];
  fs.mkdirSync(childEnv.HOME, { recursive: true });
  const log = fs.openSync(path.join(dir, 'server.log'), 'a');
  const child = startChild(exe || path.join(BIN, 'kb-server'), [ws, String(port), ...args], { env: childEnv, stdio: ['ignore', log, log] });
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30000;
  for (;;) {
    if (child.exitCode !== null) throw new Error('kb-server ended: ' + fs.readFileSync(path.join(dir, 'server.log'), 'utf8'));
    try {
      const res = await fetch(`${base}/api/status`);
      if (res.ok || res.status === 401) break;  // 401: up, with sign-in on
    } catch (e) { /* not yet */ }
    if (Date.now() > deadline) throw new Error('kb-server did not answer');
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    base, port, ws, dir, fake,
    log: () => fs.readFileSync(path.join(dir, 'server.log'), 'utf8'),
    stop() {
      child.kill('SIGTERM');
      fake.stop();
    },
  };
}

// A browser context with a fresh profile. Every page it opens is watched: requests to
// anything but loopback are blocked and recorded, console errors and page errors recorded.
// The browser's language is Traditional Chinese unless `locale` says otherwise (the page
// starts in the browser's language until a person chooses).
const openContexts = new Set();
export async function openBrowser(viewport = { width: 1280, height: 800 }, { locale = 'zh-TW' } = {}) {
  const profile = tempDir('profile');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, viewport, acceptDownloads: true, locale,
  });
  openContexts.add(context);
  context.on('close', () => openContexts.delete(context));
  const problems = [];
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    const loopback = u.protocol === 'data:' || u.protocol === 'blob:' ||
      ((u.protocol === 'http:' || u.protocol === 'https:') && /^127\.\d+\.\d+\.\d+$/.test(u.hostname));
    if (!loopback) {
      problems.push(`request left loopback: ${u.href}`);
      return route.abort();
    }
    return route.fallback();
  });
  const watch = (page) => {
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const at = m.location() && m.location().url ? new URL(m.location().url).pathname : '';
      if (/status of 404/.test(m.text()) && EXPECTED_404.has(at)) return;
      if (/status of 400/.test(m.text()) && PROBED_BY_POST.has(at)) return;
      problems.push(`console error: ${m.text()} ${at}`);
    });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  };
  context.on('page', watch);
  for (const p of context.pages()) watch(p);
  return {
    context, problems,
    page: async () => context.pages()[0] || context.newPage(),
    close: async () => { await context.close(); fs.rmSync(profile, { recursive: true, force: true }); },
  };
}

// A screenshot of the viewport; with `selector`, scrolled so that element is in view.
export async function shot(page, name, selector) {
  fs.mkdirSync(SHOTS, { recursive: true });
  if (selector) await page.locator(selector).first().scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: false });
}

export async function setLang(page, l) {
  await page.click(`.lang-switch button[data-lang=${l}]`);
}

// Visible controls switched off with no reason in visible text (what aria-describedby names):
// each one's outer HTML. A control busy with its own request (aria-busy) is left out.
export async function unexplainedDisabled(page) {
  return page.evaluate(() => [...document.querySelectorAll('#app :disabled, .dialog :disabled')]
    .filter((el) => el.offsetParent !== null && el.getAttribute('aria-busy') !== 'true')
    .filter((el) => {
      const ids = (el.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
      return !ids.some((id) => { const why = document.getElementById(id); return why && why.offsetParent !== null && why.textContent.trim(); });
    })
    .map((el) => el.outerHTML.slice(0, 120)));
}

// Opens a screen from the menu as a person does: through its menu when it sits in one.
export async function openScreen(page, id) {
  const item = page.locator(`.nav-link[data-screen=${id}]`);
  await item.waitFor({ state: 'attached' });
  if (!(await item.isVisible())) await page.click(`.nav-group:has(.nav-link[data-screen=${id}]) .nav-group-btn`);
  await item.click();
  await page.waitForSelector(`.nav-link[data-screen=${id}][aria-current=page]`, { state: 'attached' });
}

// ---- runner ----
const tests = [];
export function test(name, fn) { tests.push({ name, fn }); }

export function assert(cond, message) { if (!cond) throw new Error(message || 'assertion failed'); }
export function assertEqual(a, b, message) {
  if (JSON.stringify(a) !== JSON.stringify(b)) throw new Error(`${message || 'not equal'}: ${JSON.stringify(a)} != ${JSON.stringify(b)}`);
}

export async function run() {
  let failed = 0;
  for (const t of tests) {
    const t0 = Date.now();
    try {
      await t.fn();
      console.log(`ok   ${t.name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name}: ${e && e.stack ? e.stack : e}`);
    }
  }
  console.log(`${tests.length - failed}/${tests.length} passed`);
  keepDirs = failed > 0;
  // A browser a test left open would write on into its profile while it is removed.
  for (const c of openContexts) { try { await c.close(); } catch (e) { /* gone */ } }
  process.exit(failed ? 1 : 0);
}

// Ends the file as skipped (CTest reads exit status 77 as a skip), saying why.
export const SKIPPED = 77;
export function skip(reason) {
  console.log(`SKIP ${reason}`);
  process.exit(SKIPPED);
}

// Skips the whole file, after stopping what it started, unless the server has the route.
// `body` makes the question a POST the route answers without changing anything.
export async function needRoute(srv, path, body) {
  const res = await fetch(srv.base + path, body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const text = await res.text();
  if (res.status === 404 && /Unknown endpoint|未知端點/.test(text)) {
    srv.stop();
    skip(`this server has no ${path.split('?')[0]} route yet; these cases run once it does`);
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Signs in on the login page the server's root sends a visitor to, and waits for the
// selector that shows the page is up.
export async function signIn(p, base, user, password, ready = '.nav-link') {
  await p.goto(base + '/');
  await p.waitForURL('**/login**');
  await p.fill('#username', user);
  await p.fill('#password', password);
  await p.click('#submit');
  await p.waitForSelector(ready);
}
