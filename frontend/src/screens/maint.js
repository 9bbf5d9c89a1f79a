// Upkeep of the whole knowledge base, for administrators: the enrichment queue and its
// current job, the duplicate-entity merge (a dry run first, then the merge with its
// backup folder), the staging clean-up (counted first) and clearing the wikis (typed
// confirmation of the live tag).
import { h, fill, formatSeconds } from '../dom.js';
import { t, lang } from '../i18n.js';
import { api } from '../api.js';
import { registerScreen } from '../router.js';
import { notice, errorLine, emptyLine, confirmAction, setBusy, reasonLine } from '../ui.js';
import { backupLine } from './wiki_maint.js';

export function maintScreen() {
  registerScreen({ id: 'maint', nav: 'nav.maint', role: 'admin', probe: '/api/status', create });
}

function card(cls, titleKey, ...children) {
  return h('div', { class: `card ${cls}` }, h('h2', { i18n: titleKey }), ...children);
}

function enrichCard() {
  const body = h('div', { class: 'enrich-state' });
  const el = card('enrich-queue', 'mx.enrich_queue', h('p', { class: 'muted small', i18n: 'mx.enrich_note' }), body);
  async function load() {
    let s;
    try {
      s = await api('/api/status');
    } catch (e) {
      fill(body, errorLine(e.message));
      return;
    }
    const en = (s.progress && s.progress.enrich) || {};
    const err = en.last_error && typeof en.last_error === 'object' ? en.last_error : null;
    fill(body, h('dl', { class: 'stats' },
      h('div', { class: 'stat' }, h('dt', { i18n: 'mx.queued' }), h('dd', { class: 'enrich-queued', text: String(Number(en.queued) || 0) })),
      h('div', { class: 'stat' }, h('dt', { i18n: 'mx.current' }),
        h('dd', en.current ? { class: 'enrich-current', text: String(en.current) } : { class: 'enrich-current', i18n: 'ingest.idle' }))),
      en.current ? h('p', { class: 'small' }, h('span', { i18n: 'mx.target' }), ' ', h('code', { text: String(en.target || '') }),
        ' · ', formatSeconds(en.elapsed),
        en.chunk && en.chunk.total ? [' · ', h('span', { i18n: 'ingest.chunk_of', i18nArgs: [en.chunk.idx, en.chunk.total] })] : null) : null,
      err ? errorLine(t('mx.last_error', String(err.target || ''), String(lang() === 'en' ? err.en || err.zh : err.zh || err.en))) : null);
  }
  return { el, load };
}

function mergeCard() {
  const out = h('div', { class: 'merge-out' });
  const dry = h('button', { type: 'button', class: 'mini', id: 'merge-dry', i18n: 'mx.merge_dry' });
  const run = h('button', { type: 'button', class: 'mini danger', id: 'merge-run', i18n: 'mx.merge_run' });
  const why = reasonLine();
  const el = card('merge', 'mx.merge', h('p', { class: 'muted small', i18n: 'mx.merge_note' }), h('div', { class: 'row' }, dry, run), why.el, out);
  const groups = (r) => (Array.isArray(r.groups) && r.groups.length
    ? h('table', { class: 'grid merge-groups' }, h('thead', {}, h('tr', {}, ['mx.kind', 'mx.canonical', 'mx.members'].map((k) => h('th', { i18n: k })))),
      h('tbody', {}, r.groups.map((g) => h('tr', {},
        h('td', { i18n: g.kind === 'concepts' ? 'wiki.concept' : 'wiki.entity' }),
        h('td', { text: String(g.canonical || '') }),
        h('td', {}, (Array.isArray(g.members) ? g.members : []).map((m) => h('span', { class: 'chip small', text: String(m) })))))))
    : emptyLine('mx.no_groups'));
  // The merge is offered only after a preview found something, so its confirmation can
  // name the pages that would go; the model is asked again for the merge itself.
  let found = [];
  const offerMerge = () => why.set(run, found.length ? null : 'mx.why_preview');
  offerMerge();
  async function call(isDry, button) {
    setBusy(button, true);
    fill(out, emptyLine('mx.asking'));
    try {
      const r = await api('/api/wiki/merge-dupes', { json: { dry: isDry } });
      found = isDry && Array.isArray(r.groups) ? r.groups : [];
      fill(out, isDry ? h('p', { i18n: 'mx.merge_found', i18nArgs: [(r.groups || []).length] })
        : h('p', { class: 'merge-done', i18n: 'mx.merged', i18nArgs: [Number(r.merged_pages) || 0] }),
      groups(r), r.backup ? backupLine(String(r.backup)) : null);
    } catch (e) {
      fill(out, errorLine(e.message));
    } finally {
      setBusy(button, false);
      offerMerge();
    }
  }
  dry.addEventListener('click', () => call(true, dry));
  run.addEventListener('click', async () => {
    const sep = t('common.list_sep');
    const names = found.map((g) => `${(g.members || []).filter((m) => m !== g.canonical).map(String).join(sep)} → ${String(g.canonical)}`);
    if (await confirmAction({ titleKey: 'mx.merge', textKey: 'mx.merge_confirm', args: [names.join('; ')], confirmKey: 'mx.merge_run' })) {
      call(false, run);
    }
  });
  return el;
}

function stagingCard() {
  const out = h('div', { class: 'clean-out' });
  const count = h('button', { type: 'button', class: 'mini', id: 'clean-dry', i18n: 'mx.clean_count' });
  const go = h('button', { type: 'button', class: 'mini danger', id: 'clean-run', i18n: 'mx.clean_run' });
  const el = card('staging-clean', 'mx.clean', h('p', { class: 'muted small', i18n: 'mx.clean_note' }), h('div', { class: 'row' }, count, go), out);
  const names = (files) => (Array.isArray(files) && files.length ? h('ul', { class: 'small clean-files' }, files.map((f) => h('li', { text: String(f) }))) : null);
  async function preview() {
    const r = await api('/api/staging/clean', { json: { dry: true } });
    return { n: Number(r.cleanable) || 0, files: r.files };
  }
  count.addEventListener('click', async () => {
    try {
      const { n, files } = await preview();
      fill(out, h('p', { class: 'clean-count', i18n: 'mx.cleanable', i18nArgs: [n] }), names(files));
    } catch (e) { fill(out, errorLine(e.message)); }
  });
  go.addEventListener('click', async () => {
    let n;
    try { n = (await preview()).n; } catch (e) { fill(out, errorLine(e.message)); return; }
    if (!(await confirmAction({ titleKey: 'mx.clean', textKey: 'mx.clean_confirm', args: [n] }))) return;
    setBusy(go, true);
    try {
      const r = await api('/api/staging/clean', { json: {} });
      fill(out, h('p', { class: 'clean-done', i18n: 'mx.cleaned', i18nArgs: [Number(r.removed) || 0] }), names(r.files));
    } catch (e) {
      fill(out, errorLine(e.message));
    } finally {
      setBusy(go, false);
    }
  });
  return el;
}

function clearCard() {
  const out = h('div', { class: 'clear-out' });
  const go = h('button', { type: 'button', class: 'mini danger', id: 'clear-wiki', i18n: 'mx.clear_run' });
  const el = card('clear-wiki', 'mx.clear', h('p', { class: 'muted small', i18n: 'mx.clear_note' }), h('div', { class: 'row' }, go), out);
  go.addEventListener('click', async () => {
    let tag;
    let tags;
    try {
      [tag, tags] = await Promise.all([api('/api/structure').then((s) => String(s.tag || '')),
                                       api('/api/compare').then((c) => (Array.isArray(c.tags) ? c.tags.map(String) : []))]);
    } catch (e) { fill(out, errorLine(e.message)); return; }
    const folders = tags.map((x) => `wiki_${x}`).join(t('common.list_sep')) || '–';
    if (!(await confirmAction({ titleKey: 'mx.clear', textKey: 'mx.clear_confirm', args: [folders], confirmKey: 'mx.clear_run',
                                typed: tag || 'wiki' }))) return;
    setBusy(go, true);
    try {
      const r = await api('/api/clear-wiki', { json: {} });
      const dirs = Array.isArray(r.removed_dirs) ? r.removed_dirs : [];
      fill(out, h('p', { class: 'clear-done', i18n: 'mx.cleared', i18nArgs: [dirs.length] }),
        dirs.length ? h('ul', { class: 'small' }, dirs.map((d) => h('li', { text: String(d) }))) : null);
      notice(t('mx.cleared', dirs.length));
    } catch (e) {
      fill(out, errorLine(e.message));
    } finally {
      setBusy(go, false);
    }
  });
  return el;
}

function create() {
  const enrich = enrichCard();
  const merge = mergeCard();
  const staging = stagingCard();
  const clear = clearCard();
  const el = h('section', { class: 'maint' }, h('h1', { i18n: 'nav.maint' }), h('div', { class: 'cols' },
    h('div', {}, enrich.el, merge), h('div', {}, staging, clear)));
  let timer = null;
  const tick = async () => { await enrich.load(); timer = setTimeout(tick, 3000); };
  return {
    el,
    show() { clearTimeout(timer); tick(); },
    hide() { clearTimeout(timer); timer = null; },
  };
}
