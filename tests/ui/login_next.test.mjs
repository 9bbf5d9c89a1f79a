// The login page's `next` target after a real sign-in: whatever a link puts there, the
// browser stays on this server's origin. Forms a URL parser reads as another host (tab,
// line feed or carriage return inside "//", a backslash, a full URL) land on "/".
import { startServer, openBrowser, test, run, assertEqual } from './harness.mjs';

const ADMIN_PW = 'adm1n-secret';
const srv = await startServer({ env: { KB_AUTH: '1', KB_ADMIN_PASSWORD: ADMIN_PW, KB_ADMIN_USER: 'boss' } });
const browser = await openBrowser();
const page = await browser.page();
const origin = new URL(srv.base).origin;
const foreign = 'localhost:27105';

// Every document the tab loads, so a hop to another host is seen even when it fails.
const visited = [];
page.on('request', (r) => { if (r.isNavigationRequest() && r.frame() === page.mainFrame()) visited.push(r.url()); });

async function signInWithNext(next) {
  // Signed out with the page gone, so the app does not go to /login on its own meanwhile.
  await page.goto('about:blank');
  await browser.context.request.post(`${srv.base}/api/auth/logout`);
  await page.goto(`${srv.base}/login?next=${next}`);
  visited.length = 0;
  await page.fill('#username', 'boss');
  await page.fill('#password', ADMIN_PW);
  await page.click('#submit');
  await page.waitForURL((u) => u.pathname !== '/login', { timeout: 10000 }).catch(() => {});
  await page.waitForLoadState('load');
  return { url: new URL(page.url()), hops: visited.slice() };
}

test('every form of another host in next lands on this origin', async () => {
  const forms = [`/%09/${foreign}/`, `/%0a/${foreign}/`, `/%0d/${foreign}/`, `/%09%0a/${foreign}/x`, `//${foreign}/`,
    `/%5C${foreign}/`, `%5C%5C${foreign}/`, `/%5C%09${foreign}/`, `http://${foreign}/`, `javascript:alert(1)`];
  for (const next of forms) {
    const { url, hops } = await signInWithNext(next);
    assertEqual(url.origin, origin, `next=${next} ended at ${url.href}`);
    assertEqual(url.pathname, '/', `next=${next} ended at ${url.href}`);
    for (const hop of hops) assertEqual(new URL(hop).origin, origin, `next=${next} went to ${hop}`);
  }
  assertEqual(browser.problems.filter((p) => p.includes('left loopback')), [], 'no request to another host');
});

test('a path on this server is kept, with its query', async () => {
  const { url } = await signInWithNext('/%3Fscreen%3Dwiki');
  assertEqual(url.origin, origin);
  assertEqual(url.pathname + url.search, '/?screen=wiki');
  await page.waitForSelector('.nav-link');
});

await run().finally(async () => { await browser.close(); srv.stop(); });
