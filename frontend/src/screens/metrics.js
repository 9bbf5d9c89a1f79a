// Build metrics per model tag: the mean time per document and the token rates, as numbers
// and as inline SVG bars.
import { h, clear } from '../dom.js';
import { t } from '../i18n.js';
import { api } from '../api.js';
import { registerScreen } from '../router.js';
import { barChart, errorLine, emptyLine } from '../ui.js';

const COLS = ['docs', 'avg_elapsed', 'avg_ttft', 'avg_tps', 'avg_completion_tokens', 'avg_prompt_tokens', 'truncated', 'last'];

export function metricsScreen() {
  registerScreen({ id: 'metrics', nav: 'nav.metrics', role: 'admin', probe: '/api/metrics', create });
}

function create() {
  const el = h('section', { class: 'metrics-screen' });
  async function load() {
    clear(el).appendChild(h('h1', { i18n: 'nav.metrics' }));
    let m;
    try {
      m = await api('/api/metrics');
    } catch (e) {
      el.appendChild(errorLine(e.message, load));
      return;
    }
    if (m.error) el.appendChild(errorLine(String(m.error)));
    const models = Array.isArray(m.models) ? m.models : [];
    if (!models.length) { el.appendChild(emptyLine('metrics.empty')); return; }
    el.appendChild(h('div', { class: 'table-wrap' }, h('table', { class: 'grid' },
      h('thead', {}, h('tr', {}, h('th', { i18n: 'metrics.tag' }), COLS.map((c) => h('th', { i18n: `metrics.${c}` })))),
      h('tbody', {}, models.map((r) => h('tr', {}, h('td', { text: String(r.tag) }),
        COLS.map((c) => h('td', { class: c === 'last' ? '' : 'num', text: r[c] === null || r[c] === undefined ? '–' : String(r[c]) }))))))));
    el.append(h('h2', { i18n: 'metrics.chart' }),
      h('div', { class: 'chart-box' }, barChart(models.map((r) => ({ label: String(r.tag), value: Number(r.avg_elapsed) || 0 })),
        { title: t('metrics.chart'), format: (v) => `${v}s` })));
  }
  return { el, show: load };
}
