// The wiki health check for administrators: one wiki folder's indicators as a table (orphan
// pages, dead links, thin pages, single-source pages, parse errors), the page counts and
// sizes, and the pages with the most findings, each linked to its view.
import { h, fill, formatBytes } from '../dom.js';
import { api, query } from '../api.js';
import { registerScreen } from '../router.js';
import { errorLine, emptyLine, setBusy } from '../ui.js';
import { pageHash, nodeHash } from './wiki.js';

export function healthScreen() {
  registerScreen({ id: 'health', nav: 'nav.health', role: 'admin', create });
}

// The check words its grade in Chinese only; the page says it in its own language.
const GRADES = { '✅ 健康': 'hc.grade_ok', '⚠️ 輕微問題': 'hc.grade_minor', '🟠 需要關注': 'hc.grade_attention', '🔴 需要整理': 'hc.grade_bad' };

const FINDINGS = [
  { key: 'orphans', label: 'hc.orphans' }, { key: 'dead_links', label: 'hc.dead_links' },
  { key: 'thin_pages', label: 'hc.thin_pages' }, { key: 'single_source', label: 'hc.single_source' },
];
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

function pageLink(key) {
  const href = keyHash(key);
  return href ? h('a', { href, class: 'hc-link', text: key }) : h('code', { text: key });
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

  function render(r) {
    const issues = r.issues && typeof r.issues === 'object' ? r.issues : {};
    const counts = r.counts && typeof r.counts === 'object' ? r.counts : {};
    const stats = r.stats && typeof r.stats === 'object' ? r.stats : {};
    const worst = worstPages(issues);
    const listOf = (key) => (Array.isArray(issues[key]) ? issues[key] : []);
    const detail = (item, key) => {
      if (key === 'dead_links' && Array.isArray(item)) return [' → ', h('code', { text: String(item[1]) })];
      if (key === 'thin_pages' && Array.isArray(item)) return [' ', h('span', { class: 'muted', i18n: 'hc.chars', i18nArgs: [Number(item[1]) || 0] })];
      return null;
    };
    fill(box,
      h('p', { class: 'hc-grade' }, h('strong', GRADES[r.health] ? { i18n: GRADES[r.health] } : { text: String(r.health || '') }), ' ',
        h('span', { i18n: 'hc.summary', i18nArgs: [String(r.wiki || ''), Number(r.total_issues) || 0, Number(r.pages) || 0] })),
      h('div', { class: 'cols' },
        h('div', {}, h('h2', { i18n: 'hc.indicators' }), h('table', { class: 'grid hc-indicators' },
          h('thead', {}, h('tr', {}, h('th', { i18n: 'hc.indicator' }), h('th', { i18n: 'hc.count' }))),
          h('tbody', {}, [...FINDINGS, { key: 'parse_errors', label: 'hc.parse_errors' }].map(({ key, label }) =>
            h('tr', { 'data-indicator': key }, h('td', { i18n: label }),
              h('td', { class: 'num', text: String(Number(counts[key] ?? (key === 'parse_errors' ? r.parse_errors : 0)) || 0) }))))),
        h('table', { class: 'grid hc-stats' },
          h('thead', {}, h('tr', {}, ['hc.category', 'hc.pages', 'hc.avg_size'].map((k) => h('th', { i18n: k })))),
          h('tbody', {}, CATEGORIES.map(([cat, label]) => {
            const st = stats[cat] || {};
            return h('tr', {}, h('td', { i18n: label }), h('td', { class: 'num', text: String(Number(st.count) || 0) }),
              h('td', { class: 'num', text: st.avg_size ? formatBytes(st.avg_size) : '–' }));
          })))),
        h('div', {}, h('h2', { i18n: 'hc.worst' }),
          worst.length ? h('table', { class: 'grid hc-worst' },
            h('thead', {}, h('tr', {}, ['hc.page', 'hc.findings'].map((k) => h('th', { i18n: k })))),
            h('tbody', {}, worst.map((w) => h('tr', {}, h('td', {}, pageLink(w.key)),
              h('td', {}, h('span', { class: 'num', text: String(w.n) }), ' ',
                [...w.kinds].map((k) => h('span', { class: 'chip small', i18n: FINDINGS.find((f) => f.key === k).label })))))))
            : emptyLine('hc.clean'))),
      FINDINGS.filter(({ key }) => listOf(key).length).map(({ key, label }) => h('details', { class: 'hc-list', 'data-list': key },
        h('summary', {}, h('span', { i18n: label }), ` (${listOf(key).length})`),
        h('ul', {}, listOf(key).map((item) => h('li', {}, pageLink(pageKey(item)), detail(item, key)))))));
  }

  async function check() {
    setBusy(run, true);
    fill(box, emptyLine('common.loading'));
    try {
      render(await api('/api/lint' + query({ tag: tagSel.value })));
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
