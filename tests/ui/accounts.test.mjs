// The accounts screen with sign-in on: an administrator signs in through /login, creates a
// user with a grant for one document type, edits and deletes accounts, revokes a session;
// the new user signs in in a second browser and sees no administration screen.
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, sleep, signIn as signInAs, openScreen } from './harness.mjs';

const ADMIN_PW = 'adm1n-secret';
const srv = await startServer({ env: { KB_AUTH: '1', KB_ADMIN_PASSWORD: ADMIN_PW, KB_ADMIN_USER: 'boss' } });
const browser = await openBrowser();
const page = await browser.page();
const USER_SCREENS = ['chat', 'wiki', 'structure', 'compare', 'myapi'];
// The grant choices come from the document types; this server has none of its own yet, so
// the list the screen receives carries two.
const CHOICES = [{ id: 'dt:0', zh: '規章', en: 'Rules' }, { id: 'dt:1', zh: '手冊', en: 'Manuals' },
                 { id: 'dt:none', zh: '未分類', en: 'Unclassified' }];

async function withChoices(p) {
  await p.route('**/api/auth/users', async (r) => {
    if (r.request().method() !== 'GET') return r.fallback();
    const res = await r.fetch();
    const body = await res.json();
    body.doctypes = CHOICES;
    body.departments = [{ id: 'dept:it', zh: '資訊部', en: 'IT' }];
    return r.fulfill({ response: res, json: body });
  });
}

const signIn = (p, user, password) => signInAs(p, srv.base, user, password);

async function serverUsers() {
  const res = await page.evaluate(async () => (await fetch('/api/auth/users')).json());
  return Object.fromEntries(res.users.map((u) => [u.username, u]));
}

test('an administrator signs in through /login and sees the accounts screen', async () => {
  await withChoices(page);
  await signIn(page, 'boss', ADMIN_PW);
  const nav = await page.$$eval('.nav-link', (a) => a.map((x) => x.dataset.screen));
  assert(nav.includes('accounts'), `accounts in the menu: ${nav}`);
  assert(await page.isVisible('#pw-banner'), 'still on the password from the environment');
  await openScreen(page, 'accounts');
  await page.waitForSelector('tr[data-user=boss]');
  assertEqual(await page.$$('tr[data-user=boss] [data-act=delete]'), [], 'no delete button for oneself');
  assert(await page.isDisabled('#role-boss'), 'no self-demotion');
  await page.waitForSelector('.sessions td');
  assert((await page.textContent('.sessions')).includes('boss'), 'own session listed');
});

test('creating a user with a grant for one document type', async () => {
  await page.fill('#new-user', 'amy');
  await page.fill('#new-pw', 'amy-pass-1');
  await page.selectOption('#new-dept', 'dept:it');
  assert(await page.isDisabled('#new-grant-1'), 'single types are off while "all" is ticked');
  await page.uncheck('#new-grant-all');
  await page.check('#new-grant-1');
  await page.click('.new-user button[type=submit]');
  await page.waitForSelector('tr[data-user=amy]');
  assertEqual((await page.textContent('tr[data-user=amy] .grants')).trim(), '手冊');
  assert((await page.textContent('tr[data-user=amy]')).includes('資訊部'), 'department by its name');
  const users = await serverUsers();
  assertEqual(users.amy.grants, ['dt:1']);
  assertEqual(users.amy.department, 'dept:it');
  assertEqual(users.amy.role, 'user');
  await shot(page, 'accounts-zh');
  await setLang(page, 'en');
  await page.waitForFunction(() => document.querySelector('tr[data-user=amy] .grants').textContent.trim() === 'Manuals');
  await shot(page, 'accounts-en');
  await setLang(page, 'zh');
  assertEqual(browser.problems, []);
});

test('the new user signs in elsewhere and sees no administration screen', async () => {
  const other = await openBrowser();
  try {
    const p = await other.page();
    await signIn(p, 'amy', 'amy-pass-1');
    const nav = await p.$$eval('.nav-link', (a) => a.map((x) => x.dataset.screen));
    assertEqual(nav, USER_SCREENS);
    const status = await p.evaluate(async () => (await fetch('/api/auth/users')).status);
    assertEqual(status, 403, 'the accounts route refuses a user');
    await p.goto(srv.base + '/#/accounts');
    await p.waitForSelector('.chat');
    assert(/#\/chat$/.test(p.url()), 'an administration screen falls back to the chat');
    assertEqual(other.problems.filter((x) => !/status of 403/.test(x)), [], 'only the refusal asked for above');
  } finally {
    await other.close();
  }
  await page.click('.nav-link[data-screen=chat]');
  await openScreen(page, 'accounts');
  await page.waitForFunction(() => [...document.querySelectorAll('.sessions td')].some((td) => td.textContent === 'amy'));
});

test('edit grants to all, change role, reset the password, revoke and delete with a named confirmation', async () => {
  await page.click('tr[data-user=amy] [data-act=edit]');
  await page.check('#edit-grant-all');
  await page.click('.dialog button[type=submit]');
  await page.waitForSelector('.dialog', { state: 'detached' });
  await page.waitForFunction(() => document.querySelector('tr[data-user=amy] .grants').textContent.includes('全部'));
  assert(!('grants' in (await serverUsers()).amy), 'all means unrestricted: no grants kept');

  await page.selectOption('#role-amy', 'admin');
  await page.waitForFunction(async () => (await (await fetch('/api/auth/users')).json()).users.some((u) => u.username === 'amy' && u.role === 'admin'));

  await page.click('tr[data-user=amy] [data-act=reset]');
  await page.fill('#reset-pw', 'amy-pass-2');
  await page.click('.dialog button[type=submit]');
  await page.waitForSelector('.dialog', { state: 'detached' });
  const login = await page.evaluate(async () => (await fetch('/api/auth/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'amy', password: 'amy-pass-2' }), credentials: 'omit' })).status);
  assertEqual(login, 200, 'the reset password works');
  await page.click('[data-act=refresh-sessions]');
  await page.click('tr[data-session-of=amy] button');
  assert((await page.textContent('.dialog')).includes('amy'), 'the confirmation names the account');
  await page.click('.dialog [data-confirm]');
  await page.waitForSelector('tr[data-session-of=amy]', { state: 'detached' });
  assert(await page.$('tr[data-session-of=boss]'), 'the own session stays');

  await page.click('tr[data-user=amy] [data-act=delete]');
  await page.waitForSelector('.dialog');
  assert((await page.textContent('.dialog')).includes('「amy」'), 'the confirmation names the account');
  await shot(page, 'accounts-delete-zh');
  await page.click('.dialog button:not([data-confirm])  >> text=取消');
  await sleep(200);
  assert((await serverUsers()).amy, 'cancel keeps the account');
  await page.click('tr[data-user=amy] [data-act=delete]');
  await page.click('.dialog [data-confirm]');
  await page.waitForSelector('tr[data-user=amy]', { state: 'detached' });
  assertEqual((await serverUsers()).amy, undefined);
  assertEqual(browser.problems, []);
});

test('departments and titles: add, retire, restore, and a refused delete lists the accounts', async () => {
  // The lists' route is a stand-in here, with the answers the accounts screen relies on.
  const lists = { departments: [{ id: 'dept:it', zh: '資訊部', en: 'IT', retired: false, builtin: true },
                                { id: 'dept:c1', zh: '法務', en: 'Legal', retired: false }], titles: [] };
  const asked = [];
  const p = await browser.context.newPage();
  await withChoices(p);
  await p.route('**/api/org/custom', (r) => {
    const b = r.request().postDataJSON();
    asked.push(b.action);
    const list = lists[b.kind === 'title' ? 'titles' : 'departments'];
    const answer = () => r.fulfill({ json: { ok: true, item: null, departments: lists.departments.filter((x) => !x.retired),
      titles: lists.titles, all_departments: lists.departments, all_titles: lists.titles } });
    if (b.action === 'add') { list.push({ id: `${b.kind}:c${list.length + 1}`, zh: b.zh, en: b.en || b.zh, retired: false }); return answer(); }
    if (b.action === 'retire' || b.action === 'restore') { list.find((x) => x.id === b.id).retired = b.action === 'retire'; return answer(); }
    if (b.action === 'delete') return r.fulfill({ status: 409, json: { error: '還有 1 個帳號設成這一項,不能刪除。', accounts: ['carol'] } });
    return r.fulfill({ status: 400, json: { error: 'action 必須是 add / rename / retire / restore / delete' } });
  });
  await p.goto(srv.base + '/#/accounts');
  await p.waitForSelector('[data-org=dept] li[data-id="dept:it"]');
  await p.click('[data-org=title] .card-head button');
  await p.fill('#org-zh', '工程師');
  await p.fill('#org-en', 'Engineer');
  await p.click('.dialog button[type=submit]');
  await p.waitForSelector('[data-org=title] li[data-id="title:c1"]');
  await p.waitForSelector('[data-org=dept] li[data-id="dept:c1"]');
  await p.click('[data-org=dept] li[data-id="dept:it"] button >> text=停用');
  await p.waitForSelector('[data-org=dept] li[data-id="dept:it"] .chip');
  await p.click('[data-org=dept] li[data-id="dept:it"] button >> text=恢復');
  await p.waitForSelector('[data-org=dept] li[data-id="dept:it"] .chip', { state: 'detached' });
  assertEqual(await p.$$('[data-org=dept] li[data-id="dept:it"] button.danger'), [], 'a built-in entry has no delete');
  await p.click('[data-org=dept] li[data-id="dept:c1"] button.danger');
  await p.click('.dialog [data-confirm]');
  await p.waitForSelector('.org-users li');
  assertEqual(await p.textContent('.org-users li'), 'carol');
  assertEqual(asked, ['add', 'retire', 'restore', 'delete']);
  await shot(p, 'accounts-org-zh');
  await p.close();
  assertEqual(browser.problems.filter((x) => !/status of (400|409)/.test(x)), []);
  browser.problems.length = 0;
});

await run().finally(async () => { await browser.close(); srv.stop(); });
