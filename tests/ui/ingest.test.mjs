// Ingest: a DOCX uploaded through the page shows its progress bar and result, flows
// through the queues shown by the live status, and appears in the wiki list once built;
// a file that fails conversion is listed with its error and deleted; pause and resume.
import path from 'node:path';
import { startServer, openBrowser, shot, test, run, assert, assertEqual, setLang, writeFile } from './harness.mjs';
import { docx, chatRule, extractionJson } from './fixtures.mjs';

const srv = await startServer({
  script: {
    rules: [chatRule('Vextrion', { content: extractionJson({
      title: 'Vextrion 年度計畫', summary: 'Vextrion 研究室的年度計畫。', docType: '計劃書',
      entities: [['Vextrion 研究室', '組織', '負責門禁更新']], keyPoints: ['今年完成門禁系統更新'] }) })],
  },
});
const browser = await openBrowser();
const page = await browser.page();

test('an uploaded DOCX shows its progress bar, its result, and then its entry in the wiki list', async () => {
  await page.goto(srv.base + '/#/ingest');
  await page.waitForSelector('.stats .stat');
  await page.setInputFiles('#up-files', { name: 'plan.docx', mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
    buffer: docx(['Vextrion 年度計畫', 'Vextrion 研究室今年將完成門禁系統的更新。']) });
  await page.waitForSelector('.upload.ok');
  assertEqual(await page.getAttribute('.upload [role=progressbar]', 'aria-valuenow'), '100');
  assert((await page.textContent('.upload .result.saved')).includes('plan.docx'), 'listed as new');
  await shot(page, 'ingest-uploaded-zh');
  // The status view follows the file through the queues until it is built.
  await page.waitForFunction(() => {
    const dd = [...document.querySelectorAll('.stats .stat')].find((s) => s.querySelector('dt').textContent === '已建置');
    return dd && dd.querySelector('dd').textContent === '1';
  }, null, { timeout: 45000 });
  await page.click('.nav-link[data-screen=wiki]');
  await page.waitForSelector('.win-row:has-text("Vextrion 年度計畫")');
  await page.click('.win-row:has-text("Vextrion 年度計畫")');
  try {
    await page.waitForSelector('.wiki-page .chips a.chip:has-text("Vextrion 研究室")');
  } catch (e) {
    // Say what the server holds, so a failure shows whether the page or the view is at fault.
    const held = await page.evaluate(async () => {
      const list = await (await fetch('/api/wiki')).json();
      const first = (list.files || list.pages || [])[0];
      const f = first && (first.file || first.f || first.name);
      const one = f ? await (await fetch('/api/wiki/page?f=' + encodeURIComponent(f))).text() : '';
      return JSON.stringify(list).slice(0, 1500) + '\n' + one.slice(0, 3000);
    });
    throw new Error(`${e.message}\nserver holds: ${held}`);
  }
  assert(await page.isVisible('.wiki-page button.chip:has-text("原始檔")'), 'link to the kept upload');
  assert(await page.isVisible('.wiki-page a.chip:has-text("轉檔內容")'), 'link to the staging markdown');
  await page.click('.wiki-page a.chip:has-text("轉檔內容")');
  await page.waitForSelector('.staging article.md');
  assert((await page.textContent('.staging article.md')).includes('門禁系統'), 'staging text');
  await shot(page, 'staging-page-zh');
  assertEqual(browser.problems, []);
});

test('a file that fails conversion is listed with its error and can be deleted', async () => {
  await page.goto(srv.base + '/#/ingest');
  await page.waitForSelector('.stats .stat');
  await page.setInputFiles('#up-files', { name: 'broken.docx', mimeType: 'application/octet-stream', buffer: Buffer.from('not a zip file') });
  await page.waitForSelector('.upload.ok');
  await page.waitForSelector('.failed-list li:has-text("broken.docx") .err-text', { timeout: 30000 });
  await shot(page, 'ingest-failed-zh');
  await page.click('.failed-list li:has-text("broken.docx") button');
  await page.waitForSelector('text=沒有失敗項目');
  assertEqual(browser.problems, []);
});

test('a file of a type the server does not take is refused with the list of the types it takes', async () => {
  await page.goto(srv.base + '/#/ingest');
  await page.waitForSelector('.stats .stat');
  await page.setInputFiles('#up-files', { name: 'page.html', mimeType: 'text/html', buffer: Buffer.from('<p>hi</p>') });
  await page.waitForSelector('.upload .result.rejected');
  assertEqual((await page.textContent('.upload .result.rejected')).trim(), '不接受: page.html');
  const accepted = (await page.textContent('.upload .result.rejected + div')).trim();
  assertEqual(accepted, '可接受的類型:.doc .docx .ppt .pptx .xls .xlsx .pdf .txt .md .odt .ods');
  assertEqual(browser.problems, []);
});

test('a server folder chosen in the folder browser is imported', async () => {
  const root = path.join(srv.dir, 'import');
  writeFile(path.join(root, 'memos', 'note.txt'), 'Quorvel memo\n\nA short memo.\n');
  await page.goto(srv.base + '/#/ingest');
  await page.fill('#imp-path', root);
  await page.click('text=瀏覽…');
  await page.click('.dirs button:has-text("memos")');
  await page.waitForSelector('.dialog .muted:has-text("1 個可匯入的檔案")');
  await page.click('text=選擇這個資料夾');
  assertEqual(await page.inputValue('#imp-path'), path.join(root, 'memos'));
  await page.click('button:has-text("匯入"):not(.nav-link)');
  await page.waitForSelector('.result.imported:has-text("note.txt")');
  assertEqual(browser.problems, []);
});

test('pause and resume turn the button and the banner', async () => {
  await setLang(page, 'en');
  await page.click('#pause-btn');
  await page.waitForSelector('#pause-btn:has-text("Resume building")');
  assert(await page.isVisible('text=Building is paused'), 'paused banner');
  assertEqual((await (await fetch(srv.base + '/api/status')).json()).paused, true);
  await shot(page, 'ingest-paused-en');
  await page.click('#pause-btn');
  await page.waitForSelector('#pause-btn:has-text("Pause building")');
  assertEqual((await (await fetch(srv.base + '/api/status')).json()).paused, false);
  await setLang(page, 'zh');
  assertEqual(browser.problems, []);
});

await run().finally(async () => { await browser.close(); srv.stop(); });
