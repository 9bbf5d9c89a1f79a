// The document-type screen: the list with ids, names and the entries that use each type;
// a type added from a template is offered in the upload form, and goes from it when
// retired; editing saves the interface language's settings; a refused delete names the
// documents and accounts that still use the type.
import { startServer, openBrowser, shot, setLang, test, run, assert, assertEqual, openScreen } from './harness.mjs';
import { summaryPage, writeSummary } from './fixtures.mjs';

const srv = await startServer({
  prepare(ws) {
    writeSummary(ws, 'fire_code', summaryPage({ title: '消防法規', source: 'fire_code.pdf', docType: '法規', lang: 'zh',
      body: '消防設備每月檢查。' }));
    writeSummary(ws, 'po_1', summaryPage({ title: '採購單一號', source: 'po_1.pdf', docType: '採購單', lang: 'zh', body: '採購十台電腦。' }));
  },
});
const browser = await openBrowser();
const page = await browser.page();

async function records() {
  return (await (await fetch(srv.base + '/api/doc-types/custom')).json()).types;
}

// Waits until the upload form's type menu does (or does not) offer the name.
async function offered(name, yes = true) {
  await openScreen(page, 'ingest');
  await page.waitForFunction(([n, y]) => {
    const names = [...document.querySelectorAll('#up-type option')].map((x) => x.textContent);
    return names.length > 1 && names.includes(n) === y;
  }, [name, yes]);
}

test('the list shows every type with its id, both names and the entries that use it', async () => {
  await page.goto(srv.base + '/#/doctypes');
  await page.waitForSelector('tr[data-type="dt:4"]');
  assertEqual(await page.textContent('tr[data-type="dt:4"] .dt-zh'), '法規');
  assertEqual(await page.textContent('tr[data-type="dt:4"] .dt-en'), 'Regulation');
  assertEqual(await page.textContent('tr[data-type="dt:4"] .dt-docs'), '1');
  assertEqual(await page.textContent('tr[data-type="dt:1"] .dt-docs'), '0');
  assertEqual(await page.$$('tr[data-type="dt:4"] [data-act=delete]'), [], 'a built-in type is retired, never deleted');
  assert((await page.textContent('.doctypes .toolbar')).includes('40'), 'the limit is shown');
  await shot(page, 'doctypes-zh');
  await setLang(page, 'en');
  await page.waitForSelector('th:has-text("Documents")');
  await shot(page, 'doctypes-en');
  await setLang(page, 'zh');
  assertEqual(browser.problems, []);
});

test('a type added from a template is offered in the upload form, and leaves it when retired', async () => {
  await page.click('#dt-add');
  const choices = await page.$$eval('#dt-template option', (o) => o.map((x) => x.value));
  assert(choices.includes('meeting') && choices[0] === '', `templates and the empty choice: ${choices}`);
  await page.selectOption('#dt-template', 'meeting');
  assert(await page.isHidden('#dt-new-aliases'), 'a template brings its own aliases');
  await shot(page, 'doctypes-add-zh');
  await page.click('.dialog button[type=submit]');
  await page.waitForSelector('tr[data-type="dt:c1"]');
  assertEqual(await page.textContent('tr[data-type="dt:c1"] .dt-zh'), '會議記錄');
  const rec = (await records()).find((r) => r.id === 'dt:c1');
  assert(rec.profile && rec.profile.zh && rec.profile.en, 'both languages filled from the template');
  await offered('會議記錄');

  await openScreen(page, 'doctypes');
  await page.click('tr[data-type="dt:c1"] [data-act=retire]');
  await page.waitForSelector('tr[data-type="dt:c1"] [data-act=restore]');
  await offered('會議記錄', false);
  await openScreen(page, 'doctypes');
  await page.click('tr[data-type="dt:c1"] [data-act=restore]');
  await page.waitForSelector('tr[data-type="dt:c1"] [data-act=retire]');
  await offered('會議記錄');
  assertEqual(browser.problems, []);
});

test('editing saves names, aliases and the interface language\'s settings and guidance', async () => {
  await openScreen(page, 'doctypes');
  await page.click('tr[data-type="dt:c1"] [data-act=edit]');
  assert((await page.inputValue('#dt-detect')).split('\n').includes('與會'), 'the Chinese detection words are shown');
  await page.fill('#dt-en', 'Board minutes');
  await page.fill('#dt-aliases', '董事會紀錄\n\n  董事會  ');
  await page.fill('#dt-detect', '董事會\n出席董事');
  await page.fill('#dt-guidance', '董事會的決議要逐條列出。');
  await page.fill('#dt-min-points', '12');
  await shot(page, 'doctypes-edit-zh');
  await page.click('.dialog button[type=submit]');
  await page.waitForSelector('.dialog', { state: 'detached' });
  await page.waitForFunction(() => (document.querySelector('tr[data-type="dt:c1"] .dt-en') || {}).textContent === 'Board minutes');
  const rec = (await records()).find((r) => r.id === 'dt:c1');
  assertEqual(rec.aliases, ['董事會紀錄', '董事會']);
  assertEqual(rec.profile.zh.detect, ['董事會', '出席董事']);
  assertEqual(rec.profile.zh.min_points, 12);
  assert(rec.profile.en.detect.includes('attendees'), 'the English half is untouched');
  assertEqual(rec.guidance.zh, '董事會的決議要逐條列出。');
  assert(rec.guidance.en.length > 20, 'the English guidance stays');

  // From the English screens the English half is edited.
  await setLang(page, 'en');
  await page.click('tr[data-type="dt:c1"] [data-act=edit]');
  assert((await page.inputValue('#dt-detect')).split('\n').includes('attendees'), 'the English detection words are shown');
  await page.fill('#dt-detect', 'board of directors');
  await page.click('.dialog button[type=submit]');
  await page.waitForSelector('.dialog', { state: 'detached' });
  const after = (await records()).find((r) => r.id === 'dt:c1');
  assertEqual(after.profile.en.detect, ['board of directors']);
  assertEqual(after.profile.zh.detect, ['董事會', '出席董事']);
  await setLang(page, 'zh');
  assertEqual(browser.problems, []);
});

test('an empty type: added with its names; a delete refused while in use lists its documents and accounts', async () => {
  await page.click('#dt-add');
  await page.fill('#dt-new-zh', '採購單');
  await page.fill('#dt-new-en', 'Purchase order');
  await page.fill('#dt-new-aliases', 'PO\n請購單');
  await page.click('.dialog button[type=submit]');
  await page.waitForSelector('tr[data-type="dt:c2"]');
  const rec = (await records()).find((r) => r.id === 'dt:c2');
  assertEqual([rec.zh, rec.en, rec.aliases], ['採購單', 'Purchase order', ['PO', '請購單']]);
  assertEqual(await page.textContent('tr[data-type="dt:c2"] .dt-docs'), '1', 'the page typed 採購單 counts');

  // A second add of a taken name is refused in the dialog, which stays open.
  await page.click('#dt-add');
  await page.fill('#dt-new-zh', '採購單');
  await page.click('.dialog button[type=submit]');
  await page.waitForFunction(() => String((document.querySelector('.dialog .error-text') || {}).textContent).includes('已經有了'));
  await page.click('.dialog .icon-btn');
  assertEqual(browser.problems.filter((x) => !/status of 400/.test(x)), []);
  browser.problems.length = 0;

  const post = (p, body) => fetch(srv.base + p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  assertEqual((await post('/api/auth/users', { username: 'buyer', password: 'buyer-pass-1', role: 'user' })).status, 200);
  assertEqual((await post('/api/auth/users/grants', { username: 'buyer', grants: ['dt:c2'] })).status, 200, 'granted the type');
  await page.click('tr[data-type="dt:c2"] [data-act=delete]');
  assert((await page.textContent('.dialog')).includes('採購單'), 'the confirmation names the type');
  await page.click('.dialog [data-confirm]');
  await page.waitForSelector('.in-use-accounts li');
  assertEqual(await page.textContent('.in-use-accounts li'), 'buyer');
  assert((await page.textContent('.dialog')).includes('1'), 'the document count');
  await shot(page, 'doctypes-in-use-zh');
  await page.click('.dialog .icon-btn');
  assert((await records()).some((r) => r.id === 'dt:c2'), 'a refused delete keeps the type');
  assertEqual(browser.problems.filter((x) => !/status of 409/.test(x)), []);
  browser.problems.length = 0;

  // The meeting type: nothing uses it, so it goes.
  await page.click('tr[data-type="dt:c1"] [data-act=delete]');
  await page.click('.dialog [data-confirm]');
  await page.waitForSelector('tr[data-type="dt:c1"]', { state: 'detached' });
  assert(!(await records()).some((r) => r.id === 'dt:c1'), 'deleted on the server');
  assertEqual(browser.problems, []);
});

await run().finally(async () => { await browser.close(); srv.stop(); });
