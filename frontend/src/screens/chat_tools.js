// Cards of the assistant's tools in a closing record: the web-search query to confirm (the
// user may edit it), its results, the report's entry choice, and the finished report. A
// card's state (the closing record's tool part, and what the user's confirmation brought
// back) is one plain object kept with the message, so a saved conversation shows the card
// again as it was left: still to confirm, or with its results and download links.
import { h, safeHref } from '../dom.js';
import { api } from '../api.js';
import { errorLine, setBusy } from '../ui.js';
import { docTypeChip } from '../doctype_names.js';
import { fileLinks } from './reports.js';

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

function webConfirm(state, opts) {
  const value = state.web_confirm;
  const q = typeof state.query === 'string' ? state.query
    : typeof value === 'string' ? value : String((value && value.query) || '');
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
      state.query = inp.value.trim();
      state.result = (r && r.web_results) || [];
      opts.onChange();
    } catch (e) {
      out.replaceChildren(errorLine(e.message));
    }
    setBusy(btn, false);
  });
  if (state.result !== undefined) out.replaceChildren(resultLinks(state.result));
  return card;
}

function reportLinks(report) {
  const files = Array.isArray(report.files) ? report.files : [];
  return h('div', { class: 'card' }, h('div', { class: 'small-title', text: String(report.title || '') }),
    h('div', { class: 'row' }, fileLinks(files)),
    Array.isArray(report.errors) && report.errors.length ? errorLine(report.errors.map(String).join('; ')) : null);
}

function reportConfirm(state, opts) {
  const card = state.report_confirm;
  const cands = Array.isArray(card.candidates) ? card.candidates : [];
  const chosen = Array.isArray(state.files) ? state.files : null;
  const boxes = [];
  const list = h('ul', { class: 'checks' }, cands.map((c, i) => {
    const id = `rc-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 6)}-${i}`;
    const box = h('input', { type: 'checkbox', id,
                             checked: chosen ? chosen.includes(String(c.file || '')) : c.suggested !== false });
    boxes.push([box, c]);
    return h('li', {}, box, h('label', { for: id, text: String(c.title || c.file || '') }),
      c.doc_type ? docTypeChip(c.doc_type) : null);
  }));
  const formats = Array.isArray(card.formats) ? card.formats : [];
  const selId = `rf-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 6)}`;
  const sel = h('select', { id: selId },
    h('option', { value: '', i18n: 'tool.format_generic' }),
    formats.map((f) => h('option', { value: String(f.id || ''), text: String((opts.lang() === 'zh' ? f.zh : f.en) || f.id || '') })));
  sel.value = String(typeof state.format === 'string' ? state.format : card.format || '');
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
      else {
        out.replaceChildren(reportLinks(r || {}));
        Object.assign(state, { files, format: sel.value, result: r || {} });
        opts.onChange();
      }
    } catch (e) {
      out.replaceChildren(errorLine(e.message));
    }
    setBusy(btn, false);
  });
  if (state.result && typeof state.result === 'object') out.replaceChildren(reportLinks(state.result));
  return h('div', { class: 'card' }, h('div', { class: 'small-title', text: String(card.title || '') }),
    reasonKey ? h('p', { class: 'muted small', i18n: reasonKey }) : null,
    h('div', { class: 'small', i18n: 'tool.report_pick' }), list,
    h('div', { class: 'row' }, h('label', { for: selId, class: 'small', i18n: 'tool.format' }), sel, btn), out);
}

const TOOL_KEYS = ['web_confirm', 'web_results', 'report_confirm', 'report'];

// The tool part of a closing record as a card state, or null when it carries no card.
export function toolState(closing) {
  for (const k of TOOL_KEYS) {
    const v = closing && closing[k];
    if (v === undefined || v === null) continue;
    if ((k === 'report_confirm' || k === 'report') && typeof v !== 'object') continue;
    return { [k]: v };
  }
  return null;
}

// The card for a state; `opts.onChange` is called once the user's confirmation has changed it.
export function toolCard(state, opts) {
  if (!state || typeof state !== 'object') return null;
  opts = Object.assign({ onChange: () => {} }, opts);
  if (state.web_confirm !== undefined && state.web_confirm !== null) return webConfirm(state, opts);
  if (state.web_results !== undefined && state.web_results !== null) return resultLinks(state.web_results);
  if (state.report_confirm && typeof state.report_confirm === 'object') return reportConfirm(state, opts);
  if (state.report && typeof state.report === 'object') return reportLinks(state.report);
  return null;
}
