// Reports for administrators: the stored reports, one's content, the Word and PDF
// downloads, and delete.
import { h, fill, formatBytes } from '../dom.js';
import { t, lang } from '../i18n.js';
import { api, query } from '../api.js';
import { registerScreen } from '../router.js';
import { renderMarkdown } from '../markdown.js';
import { dialog, errorLine, notice, confirmAction, emptyLine } from '../ui.js';

export function reportsScreen() {
  registerScreen({ id: 'reports', nav: 'nav.reports', role: 'admin', probe: '/api/report/list', create });
}

// A stored file's kind as a person names it: Word for DOCX, else its format in capitals.
export function formatLabel(f) {
  const x = String((f && (f.format || String(f.name || '').split('.').pop())) || '').toUpperCase();
  return x === 'DOCX' ? 'Word' : x;
}

// The download links of a report's files, named by their kind; the file name stays the
// name the browser saves under and shows on hover.
export function fileLinks(files) {
  return (Array.isArray(files) ? files : []).map((f) => h('a', {
    href: '/api/report/file' + query({ f: String(f.name || '') }), download: String(f.name || ''), class: 'chip',
    title: String(f.name || ''), text: formatLabel(f) }));
}

function when(secs) {
  return secs ? new Date(secs * 1000).toLocaleString(lang() === 'zh' ? 'zh-TW' : 'en') : '–';
}

// One table cell as markdown: on one line, its bars escaped.
function cell(v) {
  const text = v === null || v === undefined ? '' : typeof v === 'string' ? v : typeof v === 'object' ? JSON.stringify(v) : String(v);
  return text.replace(/\s*[\r\n]+\s*/g, ' ').replace(/\\/g, '\\\\').replace(/\|/g, '\\|').trim();
}

// A section's table (`headers` and `rows` lists, as both renderers read it) as a markdown
// table: rows cut or filled to the headers' width.
export function tableMarkdown(table) {
  if (!table || typeof table !== 'object' || !Array.isArray(table.headers) || !Array.isArray(table.rows)) return [];
  const width = table.headers.length;
  if (!width) return [];
  const line = (cells) => `| ${Array.from({ length: width }, (_, i) => cell(cells[i]) || ' ').join(' | ')} |`;
  return [line(table.headers), `|${' --- |'.repeat(width)}`,
    ...table.rows.filter(Array.isArray).map(line), ''];
}

// A stored report's text as markdown, shown through the one sanitising renderer.
function reportMarkdown(r) {
  const out = [];
  if (r.summary) out.push(String(r.summary), '');
  for (const s of Array.isArray(r.sections) ? r.sections : []) {
    if (!s || typeof s !== 'object') continue;
    if (s.heading) out.push(`## ${s.heading}`, '');
    if (s.body) out.push(String(s.body), '');
    const bullets = Array.isArray(s.bullets) ? s.bullets : typeof s.bullets === 'string' ? [s.bullets] : [];
    const items = bullets.map((b) => (typeof b === 'string' ? b : JSON.stringify(b))).filter((b) => b.trim());
    if (items.length) out.push(...items.map((b) => `- ${b}`), '');
    out.push(...tableMarkdown(s.table));
  }
  return out.join('\n');
}

function create() {
  const el = h('section', { class: 'reports' });
  const box = h('div');
  let rows = [];

  async function load() {
    fill(box, emptyLine('common.loading'));
    try {
      const data = await api('/api/report/list');
      rows = Array.isArray(data.reports) ? data.reports : [];
    } catch (e) {
      fill(box, errorLine(e.message, load));
      return;
    }
    render();
  }

  function render() {
    if (!rows.length) { fill(box, emptyLine('rep.empty'), emptyLine('rep.empty_how')); return; }
    fill(box, h('div', { class: 'table-wrap' }, h('table', { class: 'grid report-list' },
      h('thead', {}, h('tr', {}, ['rep.title', 'rep.created', 'rep.size', 'rep.files', 'acc.actions'].map((k) => h('th', { i18n: k })))),
      h('tbody', {}, rows.map((r) => h('tr', { 'data-stem': String(r.stem) },
        h('td', { text: String(r.title || r.stem) }),
        h('td', { text: when(r.created) }),
        h('td', { class: 'num', text: formatBytes(r.size) }),
        h('td', {}, h('div', { class: 'row' }, fileLinks(r.files))),
        h('td', {}, h('div', { class: 'row' },
          r.preview ? h('button', { type: 'button', class: 'mini', i18n: 'rep.view', onclick: () => view(r) }) : null,
          h('button', { type: 'button', class: 'mini danger', i18n: 'common.delete', onclick: () => remove(r) })))))))));
  }

  async function view(r) {
    const d = dialog(null, String(r.title || r.stem));
    d.el.classList.add('wide');
    d.body.appendChild(emptyLine('common.loading'));
    try {
      const c = await api('/api/report/content' + query({ f: r.stem }));
      fill(d.body,
        c.topic ? h('p', { class: 'muted', text: String(c.topic) }) : null,
        h('article', { class: 'md report-content' }, renderMarkdown(reportMarkdown(c))),
        Array.isArray(c.sources) && c.sources.length
          ? h('div', {}, h('h3', { i18n: 'rep.sources' }), h('ul', {}, c.sources.map((s) => h('li', { text: typeof s === 'string' ? s : String(s.title || s.file || JSON.stringify(s)) }))))
          : null);
    } catch (e) {
      fill(d.body, errorLine(e.message));
    }
  }

  async function remove(r) {
    const title = String(r.title || r.stem);
    if (!(await confirmAction({ titleKey: 'rep.delete_title', textKey: 'rep.delete_text', args: [title, (r.files || []).map(formatLabel).join(t('common.list_sep'))] }))) return;
    try {
      const res = await api('/api/report/delete', { json: { stem: r.stem } });
      notice(t('rep.deleted', title, res.count));
      load();
    } catch (e) {
      notice(e.message, 'error');
    }
  }

  el.append(h('div', { class: 'page-head row' }, h('h1', { class: 'grow', i18n: 'nav.reports' }),
    h('button', { type: 'button', class: 'mini', i18n: 'common.refresh', onclick: load })), box);
  window.addEventListener('kb-lang', render);
  return { el, show: load };
}
