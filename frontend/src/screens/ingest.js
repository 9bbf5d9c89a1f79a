// Ingest for administrators: upload with per-file progress, folder import with a folder
// browser, the live status of the queues, failed items, pause and clearing the queue.
import { h, fill, formatBytes, formatSeconds } from '../dom.js';
import { t, lang } from '../i18n.js';
import { api, headers, loginUrl, query } from '../api.js';
import { registerScreen } from '../router.js';
import { dialog, errorLine, notice, progressBar, setBusy, emptyLine, confirmAction } from '../ui.js';
import { pageHash } from './wiki.js';

export function ingestScreen() {
  registerScreen({ id: 'ingest', nav: 'nav.ingest', role: 'admin', probe: '/api/status', create });
}

// One file through XHR, for its upload progress; resolves with { status, data }.
function uploadOne(file, docType, docLang, onProgress) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/upload' + query({ doc_type: docType }));
    const hd = headers({ 'X-KB-Lang': docLang });
    for (const [k, v] of Object.entries(hd)) xhr.setRequestHeader(k, v);
    xhr.upload.addEventListener('progress', (e) => { if (e.lengthComputable) onProgress(e.loaded / e.total); });
    xhr.addEventListener('load', () => {
      if (xhr.status === 401) { location.href = loginUrl(); return; }
      let data = null;
      try { data = JSON.parse(xhr.responseText); } catch (e) { data = null; }
      resolve({ status: xhr.status, data });
    });
    xhr.addEventListener('error', () => resolve({ status: 0, data: null }));
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

// The suffixes the server takes in (its upload and folder import refuse every other one).
export const ACCEPTED = ['.doc', '.docx', '.ppt', '.pptx', '.xls', '.xlsx', '.pdf', '.txt', '.md', '.odt', '.ods'];

const CJK = /[\u3400-\u9fff\uf900-\ufaff]/;
// A failure reason written in both languages ("中文 / English") in the page's language:
// the split is the last " / " with Chinese before it and none after it.
export function reasonIn(text, language) {
  for (let at = text.lastIndexOf(' / '); at > 0; at = text.lastIndexOf(' / ', at - 1)) {
    const zh = text.slice(0, at), en = text.slice(at + 3);
    if (CJK.test(zh) && en.trim() && !CJK.test(en)) return language === 'zh' ? zh : en;
  }
  return text;
}

function resultLines(data) {
  const out = [];
  const add = (key, items, fmt) => {
    if (Array.isArray(items) && items.length) out.push(h('div', { class: `result ${key}` }, h('strong', { i18n: `ingest.r_${key}` }), ' ',
      items.map(fmt).join('; ')));
  };
  add('saved', data.saved, String);
  add('skipped', data.skipped, (x) => `${x.name}${x.reason ? ' — ' + x.reason : ''}`);
  add('updated', data.updated, (x) => `${x.name}${x.reason ? ' — ' + x.reason : ''}`);
  add('rejected', data.rejected, String);
  add('imported', data.imported, String);
  if (Array.isArray(data.rejected) && data.rejected.length) {
    out.push(h('div', { class: 'muted small', i18n: 'ingest.accepted', i18nArgs: [ACCEPTED.join(' ')] }));
  }
  return out;
}

function create(ctx) {
  let timer = 0;
  let visible = false;

  // ---- upload ----
  const typeSel = h('select', { id: 'up-type' }, h('option', { value: '', i18n: 'ingest.type_auto' }));
  const langSel = h('select', { id: 'up-lang' }, h('option', { value: 'zh', i18n: 'lang.zh' }), h('option', { value: 'en', i18n: 'lang.en' }));
  langSel.value = lang();
  // The entry language follows the interface until it is chosen here.
  let langChosen = false;
  langSel.addEventListener('change', () => { langChosen = true; });
  window.addEventListener('kb-lang', () => {
    if (!langChosen) langSel.value = lang();
    if (lastFailed) renderFailed(lastFailed);  // its reasons are chosen by language
  });
  const picker = h('input', { type: 'file', id: 'up-files', multiple: true, class: 'offscreen', accept: ACCEPTED.join(',') });
  const drop = h('label', { class: 'drop', for: 'up-files', tabindex: '0' }, h('span', {},
    h('span', { i18n: 'ingest.drop' }), h('br'),
    h('span', { class: 'small', i18n: 'ingest.accepted', i18nArgs: [ACCEPTED.join(' ')] })));
  const files = h('ul', { class: 'uploads' });
  drop.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); picker.click(); } });
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    sendFiles([...e.dataTransfer.files]);
  });
  picker.addEventListener('change', () => { sendFiles([...picker.files]); picker.value = ''; });

  async function sendFiles(list) {
    for (const f of list) {
      const bar = progressBar(0, 'ingest.progress');
      const res = h('div', { class: 'small' });
      const row = h('li', { class: 'upload' }, h('div', { class: 'row' }, h('span', { class: 'grow', text: f.name }),
        h('span', { class: 'muted small', text: formatBytes(f.size) })), bar.el, res);
      files.prepend(row);
      const r = await uploadOne(f, typeSel.value, langSel.value, (x) => bar.set(x));
      if (r.status === 200 && r.data) {
        bar.set(1);
        row.classList.add('ok');
        res.replaceChildren(...resultLines(r.data));
      } else {
        row.classList.add('bad');
        res.replaceChildren(errorLine(r.data && r.data.error ? String(r.data.error) : t('ingest.upload_failed', r.status)));
      }
    }
    refresh();
  }

  async function loadTypes() {
    try {
      const d = await api('/api/doc-types');
      const keep = typeSel.value;
      typeSel.replaceChildren(typeSel.firstChild, ...(d.types || []).map((n) => h('option', { value: String(n), text: String(n) })));
      typeSel.value = keep;
    } catch (e) { /* the automatic choice stays */ }
  }

  const upload = h('div', { class: 'card' }, h('h2', { i18n: 'ingest.upload' }),
    h('div', { class: 'form-row' }, h('label', { for: 'up-type', i18n: 'ingest.doc_type' }), typeSel,
      h('label', { for: 'up-lang', i18n: 'ingest.doc_lang' }), langSel),
    drop, picker, files);

  // ---- folder import ----
  const pathIn = h('input', { type: 'text', id: 'imp-path', class: 'grow', ph: 'ingest.folder_ph' });
  const recursive = h('input', { type: 'checkbox', id: 'imp-rec', checked: true });
  const impBtn = h('button', { type: 'button', class: 'primary', i18n: 'ingest.import' });
  const impOut = h('div', { class: 'small' });
  impBtn.addEventListener('click', async () => {
    setBusy(impBtn, true);
    try {
      const r = await api('/api/import-folder', { json: { path: pathIn.value, recursive: recursive.checked, doc_type: typeSel.value } });
      impOut.replaceChildren(h('div', { i18n: 'ingest.scanned', i18nArgs: [r.scanned ?? 0, String(r.folder || '')] }), ...resultLines(r));
      refresh();
    } catch (e) {
      impOut.replaceChildren(errorLine(e.message));
    }
    setBusy(impBtn, false);
  });
  const folder = h('div', { class: 'card' }, h('h2', { i18n: 'ingest.folder' }),
    h('div', { class: 'row' }, h('label', { for: 'imp-path', class: 'offscreen', i18n: 'ingest.folder' }), pathIn,
      h('button', { type: 'button', class: 'mini', i18n: 'ingest.browse', onclick: () => browse(pathIn.value) })),
    h('div', { class: 'row' }, h('label', { class: 'check', for: 'imp-rec' }, recursive, h('span', { i18n: 'ingest.recursive' })), impBtn),
    impOut);

  async function browse(start) {
    const d = dialog('ingest.browse_title');
    const here = h('div', { class: 'muted small' });
    const list = h('ul', { class: 'dirs' });
    const choose = h('button', { type: 'button', class: 'primary', i18n: 'ingest.choose' });
    d.body.append(here, list, h('div', { class: 'row' }, choose));
    let currentPath = '';
    choose.addEventListener('click', () => { pathIn.value = currentPath; d.close(); });
    async function open(p) {
      let r;
      try {
        r = await api('/api/list-dir' + query({ path: p }));
      } catch (e) {
        list.replaceChildren(errorLine(e.message));
        return;
      }
      currentPath = String(r.path || '');
      here.textContent = currentPath ? `${currentPath} · ${t('ingest.files_here', r.file_count ?? 0)}` : '';
      const items = [];
      if (r.error) items.push(h('li', {}, errorLine(String(r.error))));
      if (r.parent !== null && r.parent !== undefined) items.push(h('li', {}, h('button', { type: 'button', class: 'link', text: '..', onclick: () => open(String(r.parent)) })));
      if (!currentPath && r.home) items.push(h('li', {}, h('button', { type: 'button', class: 'link', i18n: 'ingest.home', onclick: () => open(String(r.home)) })));
      for (const x of [...(r.roots || []), ...(r.dirs || [])]) {
        items.push(h('li', {}, h('button', { type: 'button', class: 'link', text: String(x.name), onclick: () => open(String(x.path)) })));
      }
      list.replaceChildren(...items);
    }
    open(start || '');
  }

  // ---- status ----
  const statusBox = h('div', { class: 'status-body' });
  const pauseBtn = h('button', { type: 'button', class: 'mini', id: 'pause-btn', i18n: 'ingest.pause' });
  const clearBtn = h('button', { type: 'button', class: 'mini danger', i18n: 'ingest.clear_queue' });
  pauseBtn.addEventListener('click', async () => {
    try { await api('/api/pause', { method: 'POST', json: {} }); } catch (e) { notice(e.message, 'error'); }
    refresh();
  });
  // The last status drawn: the clear-queue question counts what it would delete.
  let shown = null;
  clearBtn.addEventListener('click', async () => {
    const n = (k) => { const v = shown ? shown[k] : null; return Array.isArray(v) ? v.length : Number(v) || 0; };
    // Staging texts whose document is in the wiki already: the converted text of built entries.
    const built = Math.max(0, n('staging') - n('llm_pending'));
    if (!(await confirmAction({ titleKey: 'ingest.clear_queue', textKey: 'ingest.clear_confirm',
                                args: [n('inbox'), n('llm_pending'), built, n('failed')], confirmKey: 'ingest.clear_run' }))) return;
    try {
      const r = await api('/api/clear-queue', { method: 'POST', json: {} });
      notice(t('ingest.cleared', r.removed ?? 0));
    } catch (e) { notice(e.message, 'error'); }
    refresh();
  });
  const status = h('div', { class: 'card' }, h('div', { class: 'card-head' }, h('h2', { i18n: 'ingest.status' }), pauseBtn, clearBtn), statusBox);

  const failedBox = h('div');
  const failed = h('div', { class: 'card' }, h('h2', { i18n: 'ingest.failed' }), failedBox);

  // A stage's line: what runs now, else what it waits for (`waiting`: a dictionary key and
  // its arguments), else idle.
  function stage(titleKey, p, extra, waiting) {
    const cur = p && p.current;
    return h('div', { class: 'stage' },
      h('div', { class: 'row' }, h('strong', { i18n: titleKey }),
        h('span', { class: 'muted small', i18n: 'ingest.done_total', i18nArgs: [p ? p.done ?? 0 : 0, p ? p.total ?? 0 : 0] })),
      cur ? h('div', { class: 'row' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('span', { class: 'grow', text: String(cur) }),
        h('span', { class: 'muted small', text: formatSeconds(p.elapsed) }))
        : waiting ? h('div', { class: 'muted small waiting', i18n: waiting[0], i18nArgs: waiting.slice(1) })
          : h('div', { class: 'muted small', i18n: 'ingest.idle' }),
      extra);
  }

  function renderStatus(s) {
    shown = s;
    pauseBtn.dataset.i18n = s.paused ? 'ingest.resume' : 'ingest.pause';
    pauseBtn.textContent = t(pauseBtn.dataset.i18n);
    pauseBtn.setAttribute('aria-pressed', String(!!s.paused));
    const pg = s.progress || {};
    const ing = pg.ingest || {};
    let chunk = null;
    if (ing.current && ing.chunk && ing.chunk.total) {
      const bar = progressBar(ing.chunk.idx / ing.chunk.total, 'ingest.chunk');
      chunk = h('div', {}, h('span', { class: 'muted small', i18n: 'ingest.chunk_of', i18nArgs: [ing.chunk.idx, ing.chunk.total] }), bar.el);
    }
    // A scan being read names the page recognition has got to; the bar counts the pages read.
    const cv = pg.convert || {};
    let page = null;
    if (cv.current && Number.isInteger(cv.page) && Number.isInteger(cv.pages) && cv.pages > 0) {
      const bar = progressBar((cv.page - 1) / cv.pages, 'ingest.page');
      page = h('div', { class: 'scan-page' }, h('span', { class: 'muted small', i18n: 'ingest.page_of', i18nArgs: [cv.page, cv.pages] }), bar.el);
    }
    // The backend the build really calls (older servers: the active one).
    const build = s.build && typeof s.build === 'object' ? s.build : s.llm && typeof s.llm === 'object' ? s.llm : null;
    const buildName = build ? t(`be.name_${build.backend}`) : '';
    const buildUp = !!(build && build.healthy);
    // An estimate only while a build runs on a backend that answers.
    const eta = ing.current && buildUp ? ing.eta ?? null : null;
    const waiting = !ing.current && (s.llm_pending || []).length
      ? (buildUp ? ['ingest.waiting'] : ['ingest.waiting_backend', buildName]) : null;
    // The light status cuts its lists and counts them whole in `counts`.
    const n = (key) => (s.counts && typeof s.counts[key] === 'number' ? s.counts[key] : (s[key] || []).length);
    const counts = h('dl', { class: 'stats' }, [
      ['ingest.q_inbox', n('inbox')], ['ingest.q_pending', n('llm_pending')],
      ['ingest.q_done', n('done')], ['ingest.q_failed', n('failed')],
    ].map(([k, v]) => h('div', { class: 'stat' }, h('dt', { i18n: k }), h('dd', { text: String(v) }))));
    const model = build && typeof build.current_model === 'string' ? build.current_model : '';
    const llm = build
      ? h('div', { class: 'muted small build-backend', 'data-backend': String(build.backend || '') },
        h('span', { i18n: 'ingest.backend' }), ' ', `${buildName} ${model} `,
        h('span', { i18n: buildUp ? 'ingest.healthy' : 'ingest.unhealthy' }))
      : null;
    fill(statusBox,
      s.paused ? h('div', { class: 'banner small', i18n: 'ingest.paused' }) : null,
      pg.convert && pg.convert.held ? h('div', { class: 'banner small', text: String(pg.convert.held[lang()] || pg.convert.held.en || '') }) : null,
      counts,
      stage('ingest.converting', pg.convert, [page, pg.convert && pg.convert.eta ? h('div', { class: 'muted small', i18n: 'ingest.eta', i18nArgs: [formatSeconds(pg.convert.eta)] }) : null]),
      stage('ingest.building', ing, [chunk, eta !== null ? h('div', { class: 'muted small', i18n: 'ingest.eta', i18nArgs: [formatSeconds(eta)] }) : null,
        mergedList(s.merged)], waiting),
      pg.enrich && (pg.enrich.current || pg.enrich.queued) ? stage('ingest.enriching', pg.enrich) : null,
      llm);
    renderFailed(Array.isArray(s.failed_info) ? s.failed_info : []);
  }

  // Documents that repeat an entry were filed under it instead of becoming one.
  function mergedList(items) {
    if (!Array.isArray(items) || !items.length) return null;
    return h('ul', { class: 'merged-list small' }, items.map((m) => h('li', { 'data-name': String(m.name || '') },
      h('span', { text: String(m.name || '') }), ' ', h('span', { class: 'muted', i18n: 'ingest.merged_into' }), ' ',
      h('a', { href: pageHash(String(m.entry || '')), text: String(m.title || m.entry || '') }))));
  }

  let lastFailed = null;
  function renderFailed(items) {
    lastFailed = items;
    if (!items.length) { failedBox.replaceChildren(emptyLine('ingest.no_failed')); return; }
    fill(failedBox,
      h('ul', { class: 'failed-list' }, items.map((f) => h('li', {},
        h('div', { class: 'row' }, h('strong', { class: 'grow', text: String(f.name) }),
          f.when ? h('span', { class: 'muted small', text: new Date(f.when * 1000).toLocaleString(lang() === 'zh' ? 'zh-TW' : 'en') }) : null,
          h('button', { type: 'button', class: 'mini danger', i18n: 'common.delete', onclick: () => delFailed(String(f.name)) })),
        f.error ? h('div', { class: 'err-text', text: reasonIn(String(f.error), lang()) + (f.truncated ? '…' : '') }) : null))),
      h('button', { type: 'button', class: 'mini danger', i18n: 'ingest.delete_all_failed', onclick: () => delFailed(null) }));
  }

  async function delFailed(name) {
    if (!name && !(await confirmAction({ titleKey: 'ingest.delete_all_failed', textKey: 'ingest.delete_all_confirm' }))) return;
    try { await api('/api/failed/delete', { json: name ? { file: name } : {} }); } catch (e) { notice(e.message, 'error'); }
    refresh();
  }

  async function refresh() {
    clearTimeout(timer);
    let busy = false;
    try {
      const s = await api('/api/status?light=1');
      renderStatus(s);
      const pg = s.progress || {};
      busy = (s.inbox || []).length > 0 || (s.llm_pending || []).length > 0 ||
        !!(pg.convert && pg.convert.current) || !!(pg.ingest && pg.ingest.current) || !!(pg.enrich && pg.enrich.current);
      if (s.paused && !(pg.convert && pg.convert.current) && !(s.inbox || []).length) busy = false;
    } catch (e) {
      statusBox.replaceChildren(errorLine(e.message));
    }
    if (visible) timer = setTimeout(refresh, busy ? 2000 : 10000);
  }

  const el = h('section', { class: 'ingest' }, h('div', { class: 'cols' }, h('div', {}, upload, folder), h('div', {}, status, failed)));
  return {
    el,
    // The type menu is read again on every visit: types change on their own screen.
    show() { visible = true; refresh(); loadTypes(); },
    hide() { visible = false; clearTimeout(timer); },
  };
}
