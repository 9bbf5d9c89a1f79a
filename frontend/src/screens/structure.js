// The wiki's structure statistics (numbers and a small bar chart) and the side-by-side
// comparison of the wiki folders of several model tags.
import { h, clear } from '../dom.js';
import { t } from '../i18n.js';
import { api } from '../api.js';
import { registerScreen } from '../router.js';
import { barChart, errorLine, emptyLine } from '../ui.js';
import { pageHash } from './wiki.js';

const STAT_KEYS = ['summaries', 'entities', 'concepts', 'no_link_summaries', 'parse_errors', 'single_source'];

export function structureScreen() {
  registerScreen({ id: 'structure', nav: 'nav.structure', role: 'user', probe: '/api/structure', create: createStructure });
}

export function compareScreen() {
  registerScreen({ id: 'compare', nav: 'nav.compare', role: 'user', probe: '/api/compare', create: createCompare });
}

function createStructure() {
  const el = h('section', { class: 'structure' });
  async function load() {
    clear(el).appendChild(h('h1', { i18n: 'nav.structure' }));
    let s;
    try {
      s = await api('/api/structure');
    } catch (e) {
      el.appendChild(errorLine(e.message, load));
      return;
    }
    const stats = s.stats || {};
    el.appendChild(h('dl', { class: 'stats' }, STAT_KEYS.map((k) => h('div', { class: 'stat' },
      h('dt', { i18n: `stats.${k}` }), h('dd', { text: String(stats[k] ?? 0) })))));
    const chart = h('div', { class: 'chart-box' });
    const draw = () => chart.replaceChildren(barChart(STAT_KEYS.map((k) => ({ label: t(`stats.${k}`), value: Number(stats[k]) || 0 })),
      { title: t('nav.structure') }));
    draw();
    window.addEventListener('kb-lang', draw);
    el.appendChild(chart);
    const nodes = [...(s.entities || []), ...(s.concepts || [])]
      .sort((a, b) => (b.backlinks || 0) - (a.backlinks || 0)).slice(0, 12);
    if (nodes.length) {
      el.append(h('h2', { i18n: 'stats.top_nodes' }),
        h('div', { class: 'chart-box' }, barChart(nodes.map((n) => ({ label: String(n.name || n.slug), value: n.backlinks || 0 })))));
    }
    const errs = (s.summaries || []).filter((x) => x.parse_error);
    if (errs.length) {
      el.append(h('h2', { i18n: 'stats.parse_errors' }),
        h('ul', {}, errs.map((x) => h('li', {}, h('a', { href: pageHash(String(x.file)), text: String(x.title || x.file) })))));
    }
  }
  return { el, show: load };
}

function createCompare() {
  const el = h('section', { class: 'compare' });
  async function load() {
    clear(el).appendChild(h('h1', { i18n: 'nav.compare' }));
    let c;
    try {
      c = await api('/api/compare');
    } catch (e) {
      el.appendChild(errorLine(e.message, load));
      return;
    }
    const tags = Array.isArray(c.tags) ? c.tags.map(String) : [];
    const pages = Array.isArray(c.pages) ? c.pages : [];
    if (!pages.length) { el.appendChild(emptyLine('compare.empty')); return; }
    el.appendChild(h('div', { class: 'table-wrap' }, h('table', { class: 'grid' },
      h('thead', {}, h('tr', {}, h('th', { i18n: 'compare.entry' }), tags.map((tg) => h('th', { text: tg })))),
      h('tbody', {}, pages.map((p) => h('tr', {},
        h('td', {}, h('a', { href: pageHash(String(p.file)), text: String(p.title || p.file) })),
        tags.map((tg) => h('td', { class: 'center' },
          (p.tags || []).includes(tg) ? h('span', { class: 'yes', label: 'compare.has', text: '●' })
            : h('span', { class: 'no', label: 'compare.missing', text: '–' })))))))));
  }
  return { el, show: load };
}
