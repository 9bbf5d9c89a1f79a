// Element building without HTML strings: every text from the server reaches the page as a
// text node. Only markdown.js inserts markup, and only after sanitising it.
import { t } from './i18n.js';

// h('button', {class: 'x', i18n: 'chat.send', onclick}, child, ...)
//   i18n / i18nArgs: the element's text is the dictionary entry, re-translated on a switch
//   ph / label / tip: dictionary keys for placeholder, aria-label and title
//   text: a literal text; on<event>: listeners; anything else: an attribute.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else if (k === 'i18n') el.dataset.i18n = v;
      else if (k === 'i18nArgs') el.dataset.i18nArgs = JSON.stringify(v);
      else if (k === 'ph') el.dataset.i18nPh = v;
      else if (k === 'label') el.dataset.i18nLabel = v;
      else if (k === 'tip') el.dataset.i18nTip = v;
      else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'value') el.value = v;
      else if (k === 'checked') el.checked = !!v;
      else el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(el, children);
  if (attrs && (attrs.i18n || attrs.ph || attrs.label || attrs.tip)) translate(el, true);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

// Sets the dictionary texts of one element (self) or of every marked element below root.
export function translate(root, self = false) {
  const els = self ? [root] : root.querySelectorAll('[data-i18n],[data-i18n-ph],[data-i18n-label],[data-i18n-tip]');
  for (const el of els) {
    const args = el.dataset.i18nArgs ? JSON.parse(el.dataset.i18nArgs) : [];
    if (el.dataset.i18n) el.textContent = t(el.dataset.i18n, ...args);
    if (el.dataset.i18nPh) el.setAttribute('placeholder', t(el.dataset.i18nPh));
    if (el.dataset.i18nLabel) el.setAttribute('aria-label', t(el.dataset.i18nLabel));
    if (el.dataset.i18nTip) el.setAttribute('title', t(el.dataset.i18nTip));
  }
}

// Links the page builds from server data: only these schemes, else no link at all.
export function safeHref(url) {
  const u = String(url || '').trim();
  if (u.startsWith('#') || u.startsWith('/')) return u.startsWith('//') ? null : u;
  return /^(https?:|mailto:)/i.test(u) ? u : null;
}

export function formatBytes(n) {
  if (!(n >= 0)) return '';
  if (n < 1024) return `${n} B`;
  if (n < 1 << 20) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1 << 20)).toFixed(1)} MB`;
}

export function formatSeconds(s) {
  if (s === null || s === undefined || !(s >= 0)) return '–';
  s = Math.round(s);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

// Replaces el's children; null, undefined and false entries are left out.
export function fill(el, ...children) {
  clear(el);
  append(el, children);
  return el;
}
