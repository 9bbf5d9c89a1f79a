// Cards of the assistant's tools in a closing record: the web-search query to confirm (the
// user may edit it), its results, the report's entry choice, and the finished report.
import { h, safeHref } from '../dom.js';
import { api, query } from '../api.js';
import { errorLine, setBusy } from '../ui.js';

function resultLinks(results) {
  const items = Array.isArray(results) ? results : (results && Array.isArray(results.results) ? results.results : []);
  const list = h('ul', { class: 'sources' });
  for (const r of items) {
    if (!r || typeof r !== 'object') continue;
    const href = safeHref(r.url || r.link || '');
    const title = String(r.title || r.url || r.link || '');
    list.appendChild(h('li', {}, href && /^https?:/i.test(href)
      ? h('a', { href, target: '_blank', rel: 'noopener noreferrer', text: title }) : h('span', { text: title }),
      r.snippet ? h('div', { class: 'muted small', text: String(r.snippet) }) : null));
  }
  return h('div', { class: 'card' }, h('div', { class: 'small-title', i18n: 'tool.results' }),
    list.childElementCount ? list : h('p', { class: 'muted', i18n: 'tool.no_results' }));
}

function webConfirm(value, opts) {
  const q = typeof value === 'string' ? value : String((value && value.query) || '');
  const inp = h('input', { type: 'text', value: q, class: 'grow', label: 'tool.query' });
  const btn = h('button', { type: 'button', class: 'primary', i18n: 'tool.search_send' });
  const out = h('div');
  const card = h('div', { class: 'card' }, h('div', { class: 'small-title', i18n: 'tool.search_confirm' }),
    h('div', { class: 'row' }, inp, btn), out);
  btn.addEventListener('click', async () => {
    setBusy(btn, true);
    try {
      const r = await api('/api/web-search', { json: { query: inp.value.trim(), web_allow: true, lang: opts.lang() } });
      out.replaceChildren(resultLinks(r && r.web_results));
    } catch (e) {
      out.replaceChildren(errorLine(e.message));
    }
    setBusy(btn, false);
  });
  return card;
}

function reportLinks(report) {
  const files = Array.isArray(report.files) ? report.files : [];
  return h('div', { class: 'card' }, h('div', { class: 'small-title', text: String(report.title || '') }),
    h('div', { class: 'row' }, files.map((f) => h('a', { class: 'chip', href: '/api/report/file' + query({ f: String(f.name || '') }),
                                                         download: String(f.name || ''), text: String(f.name || f.format || '') }))),
    Array.isArray(report.errors) && report.errors.length ? errorLine(report.errors.map(String).join('; ')) : null);
}

function reportConfirm(card, opts) {
  const cands = Array.isArray(card.candidates) ? card.candidates : [];
  const boxes = [];
  const list = h('ul', { class: 'checks' }, cands.map((c, i) => {
    const id = `rc-${Date.now().toString(36)}-${i}`;
    const box = h('input', { type: 'checkbox', id, checked: c.suggested !== false });
    boxes.push([box, c]);
    return h('li', {}, box, h('label', { for: id, text: String(c.title || c.file || '') }),
      c.doc_type ? h('span', { class: 'chip small', text: String(c.doc_type) }) : null);
  }));
  const formats = Array.isArray(card.formats) ? card.formats : [];
  const sel = h('select', { label: 'tool.format' },
    h('option', { value: '', i18n: 'tool.format_generic' }),
    formats.map((f) => h('option', { value: String(f.id || ''), text: String((opts.lang() === 'zh' ? f.zh : f.en) || f.id || '') })));
  sel.value = String(card.format || '');
  const btn = h('button', { type: 'button', class: 'primary', i18n: 'tool.report_make' });
  const out = h('div');
  const reasonKey = ['drift', 'many', 'mixed'].includes(card.reason) ? `tool.reason.${card.reason}` : null;
  btn.addEventListener('click', async () => {
    setBusy(btn, true);
    const files = boxes.filter(([b]) => b.checked).map(([, c]) => String(c.file || ''));
    try {
      const r = await api('/api/report', { json: { title: card.title, topic: card.topic, exclude: card.exclude || [],
                                                   files, format: sel.value, lang: opts.lang() } });
      if (r && typeof r.error === 'string') out.replaceChildren(errorLine(r.error));
      else out.replaceChildren(reportLinks(r || {}));
    } catch (e) {
      out.replaceChildren(errorLine(e.message));
    }
    setBusy(btn, false);
  });
  return h('div', { class: 'card' }, h('div', { class: 'small-title', text: String(card.title || '') }),
    reasonKey ? h('p', { class: 'muted small', i18n: reasonKey }) : null,
    h('div', { class: 'small', i18n: 'tool.report_pick' }), list, h('div', { class: 'row' }, sel, btn), out);
}

export function toolCard(closing, opts) {
  if (closing.web_confirm !== undefined && closing.web_confirm !== null) return webConfirm(closing.web_confirm, opts);
  if (closing.web_results !== undefined && closing.web_results !== null) return resultLinks(closing.web_results);
  if (closing.report_confirm && typeof closing.report_confirm === 'object') return reportConfirm(closing.report_confirm, opts);
  if (closing.report && typeof closing.report === 'object') return reportLinks(closing.report);
  return null;
}
