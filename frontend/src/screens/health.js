// The wiki health check for administrators: one wiki folder's verdict as a coloured badge
// in words, its indicators as a table (orphan pages, dead links, thin pages, single-source
// pages, parse errors) with what to do about each, the page counts and sizes, and the pages
// with the most findings, each linked to its view under its title.
import { h, fill, formatBytes } from '../dom.js';
import { api, query } from '../api.js';
import { registerScreen } from '../router.js';
import { errorLine, emptyLine, setBusy } from '../ui.js';
import { pageHash, nodeHash } from './wiki.js';

export function healthScreen() {
  registerScreen({ id: 'health', nav: 'nav.health', role: 'admin', create });
}

// The kinds of finding, each with what to do about it. A single-source entity or concept is
// one document's mention: a young wiki has many, and they need nothing, so they count for
// nothing in the verdict.
const FINDINGS = [
  { key: 'orphans', label: 'hc.orphans', advice: 'hc.do_orphans' },
  { key: 'dead_links', label: 'hc.dead_links', advice: 'hc.do_dead_links' },
  { key: 'thin_pages', label: 'hc.thin_pages', advice: 'hc.do_thin_pages' },
  { key: 'single_source', label: 'hc.single_source', advice: 'hc.do_single_source', benign: true },
];
const PARSE_ERRORS = { key: 'parse_errors', label: 'hc.parse_errors', advice: 'hc.do_parse_errors' };

// The verdict from the findings that ask for work, in the check's own steps (none, below
// 10, below 50, from 50 on): a level and its dictionary key.
export function verdict(counts) {
  const n = [...FINDINGS, PARSE_ERRORS].filter((f) => !f.benign).reduce((sum, f) => sum + (Number(counts[f.key]) || 0), 0);
  const level = n === 0 ? 'ok' : n < 10 ? 'minor' : n < 50 ? 'attention' : 'bad';
  return { level, key: `hc.grade_${level}`, count: n };
}

const CATEGORIES = [['summaries', 'hc.cat_summaries'], ['entities', 'hc.cat_entities'], ['concepts', 'hc.cat_concepts']];

// The view of a page key ("summaries/x.md", "entities/y.md"), or null for anything else.
export function keyHash(key) {
  const m = /^(summaries|entities|concepts)\/(.+\.md)$/.exec(String(key));
  if (!m) return null;
  return m[1] === 'summaries' ? pageHash(m[2]) : nodeHash(m[1], m[2].slice(0, -3));
}

const pageKey = (item) => String(Array.isArray(item) ? item[0] : item);

// Pages ranked by their number of findings, most first; ties keep the order found.
export function worstPages(issues, limit = 10) {
  const counts = new Map();
  for (const { key } of FINDINGS) {
    for (const item of Array.isArray(issues[key]) ? issues[key] : []) {
      const k = pageKey(item);
      const c = counts.get(k) || { key: k, n: 0, kinds: new Set() };
      c.n += 1;
      c.kinds.add(key);
      counts.set(k, c);
    }
  }
  return [...counts.values()].sort((a, b) => b.n - a.n).slice(0, limit);
}

// A page by its title (a summary's display title, an entity's or concept's name), its key
// kept for the hover; a page the title map lacks goes by its key.
function pageLink(key, titles) {
  const href = keyHash(key);
  const name = titles.get(key) || key;
  return href ? h('a', { href, class: 'hc-link', title: key, text: name }) : h('code', { title: key, text: name });
}

// Page keys to titles from the structure record of the checked wiki folder.
export function titleMap(structure) {
  const m = new Map();
  const s = structure && typeof structure === 'object' ? structure : {};
  for (const x of Array.isArray(s.summaries) ? s.summaries : []) if (x && x.file) m.set(`summaries/${x.file}`, String(x.title || x.file));
  for (const kind of ['entities', 'concepts']) {
    for (const x of Array.isArray(s[kind]) ? s[kind] : []) if (x && x.slug) m.set(`${kind}/${x.slug}.md`, String(x.name || x.slug));
  }
  return m;
}

function create() {
  const tagSel = h('select', { id: 'hc-tag', label: 'hc.tag' });
  const run = h('button', { type: 'button', class: 'primary', id: 'hc-run', i18n: 'hc.run' });
  const box = h('div', { class: 'hc-result' });
  const el = h('section', { class: 'health' }, h('h1', { i18n: 'nav.health' }),
    h('div', { class: 'toolbar' }, h('label', { for: tagSel.id, i18n: 'hc.tag' }), tagSel, run), box);

  async function loadTags() {
    try {
      const [c, s] = await Promise.all([api('/api/compare'), api('/api/structure')]);
      const tags = Array.isArray(c.tags) ? c.tags.map(String) : [];
      const live = String(s.tag || '');
      fill(tagSel, h('option', { value: '', i18n: 'hc.live', i18nArgs: [live] }),
        tags.filter((x) => x !== live).map((x) => h('option', { value: x, text: `wiki_${x}` })));
    } catch (e) {
      fill(tagSel, h('option', { value: '', i18n: 'hc.live', i18nArgs: [''] }));
    }
  }

  function render(r, titles) {
    const issues = r.issues && typeof r.issues === 'object' ? r.issues : {};
    const given = r.counts && typeof r.counts === 'object' ? r.counts : {};
    const counts = {};
    for (const f of FINDINGS) counts[f.key] = Number(given[f.key] ?? (Array.isArray(issues[f.key]) ? issues[f.key].length : 0)) || 0;
    counts.parse_errors = Number(given.parse_errors ?? r.parse_errors) || 0;
    const stats = r.stats && typeof r.stats === 'object' ? r.stats : {};
    const worst = worstPages(issues);
    const v = verdict(counts);
    const kinds = [...FINDINGS, PARSE_ERRORS].filter((f) => counts[f.key]).length;
    const listOf = (key) => (Array.isArray(issues[key]) ? issues[key] : []);
    const detail = (item, key) => {
      if (key === 'dead_links' && Array.isArray(item)) return [' → ', h('code', { text: String(item[1]) })];
      if (key === 'thin_pages' && Array.isArray(item)) return [' ', h('span', { class: 'muted', i18n: 'hc.chars', i18nArgs: [Number(item[1]) || 0] })];
      return null;
    };
    fill(box,
      h('p', { class: 'hc-grade' }, h('span', { class: `hc-badge hc-${v.level}`, 'data-level': v.level, i18n: v.key }), ' ',
        h('span', { i18n: 'hc.summary', i18nArgs: [String(r.wiki || ''), Number(r.total_issues) || 0, Number(r.pages) || 0] }), ' ',
        h('span', { class: 'muted', i18n: 'hc.kinds', i18nArgs: [kinds, v.count] })),
      h('div', { class: 'table-wrap' }, h('table', { class: 'grid hc-indicators' },
        h('thead', {}, h('tr', {}, ['hc.indicator', 'hc.count', 'hc.todo'].map((k) => h('th', { i18n: k })))),
        h('tbody', {}, [...FINDINGS, PARSE_ERRORS].map(({ key, label, advice, benign }) =>
          h('tr', { 'data-indicator': key }, h('td', { i18n: label }), h('td', { class: 'num', text: String(counts[key]) }),
            h('td', { class: counts[key] && !benign ? 'hc-advice' : 'hc-advice muted', i18n: counts[key] ? advice : 'hc.do_nothing' })))))),
      h('div', { class: 'cols' },
        h('table', { class: 'grid hc-stats' },
          h('thead', {}, h('tr', {}, ['hc.category', 'hc.pages', 'hc.avg_size'].map((k) => h('th', { i18n: k })))),
          h('tbody', {}, CATEGORIES.map(([cat, label]) => {
            const st = stats[cat] || {};
            return h('tr', {}, h('td', { i18n: label }), h('td', { class: 'num', text: String(Number(st.count) || 0) }),
              h('td', { class: 'num', text: st.avg_size ? formatBytes(st.avg_size) : '–' }));
          }))),
        h('div', {}, h('h2', { i18n: 'hc.worst' }),
          worst.length ? h('table', { class: 'grid hc-worst' },
            h('thead', {}, h('tr', {}, ['hc.page', 'hc.findings'].map((k) => h('th', { i18n: k })))),
            h('tbody', {}, worst.map((w) => h('tr', {}, h('td', {}, pageLink(w.key, titles)),
              h('td', {}, h('span', { class: 'num', text: String(w.n) }), ' ',
                [...w.kinds].map((k) => h('span', { class: 'chip small', i18n: FINDINGS.find((f) => f.key === k).label })))))))
            : emptyLine('hc.clean'))),
      FINDINGS.filter(({ key }) => listOf(key).length).map(({ key, label }) => h('details', { class: 'hc-list', 'data-list': key },
        h('summary', {}, h('span', { i18n: label }), ` (${listOf(key).length})`),
        h('ul', {}, listOf(key).map((item) => h('li', {}, pageLink(pageKey(item), titles), detail(item, key)))))));
  }

  async function check() {
    setBusy(run, true);
    fill(box, emptyLine('common.loading'));
    try {
      const tag = tagSel.value;
      // Titles for the findings' pages; without them the pages go by their keys.
      const [r, st] = await Promise.all([api('/api/lint' + query({ tag })), api('/api/structure' + query({ tag })).catch(() => null)]);
      render(r, titleMap(st));
    } catch (e) {
      fill(box, errorLine(e.message, check));
    } finally {
      setBusy(run, false);
    }
  }
  run.addEventListener('click', check);

  let loaded = false;
  return {
    el,
    show() {
      if (loaded) return;
      loaded = true;
      loadTags();
      fill(box, emptyLine('hc.hint'));
    },
  };
}
