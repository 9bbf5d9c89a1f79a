// Small shared pieces: notices, a modal dialog, progress bars and a bar chart in SVG.
import { h, fill } from './dom.js';
import { t } from './i18n.js';

export function notice(text, kind = 'info') {
  let box = document.getElementById('notices');
  if (!box) {
    box = h('div', { id: 'notices', class: 'notices', role: 'status', 'aria-live': 'polite' });
    document.body.appendChild(box);
  }
  const item = h('div', { class: `notice ${kind}`, text });
  box.appendChild(item);
  setTimeout(() => item.remove(), kind === 'error' ? 8000 : 4000);
}

// errorLine(text, onRetry): an error shown as text, with a retry button when given.
export function errorLine(text, onRetry) {
  return h('div', { class: 'error-line', role: 'alert' }, h('span', { text }),
    onRetry ? h('button', { type: 'button', class: 'mini', i18n: 'common.retry', onclick: onRetry }) : null);
}

// A modal dialog; returns { el, body, close }. Escape and the close button end it, and so
// does leaving for another address (the address bar, Back): a dialog belongs to the view
// it was opened over. A dialog opened right after its own navigation stays.
export function dialog(titleKey, titleText) {
  const openedAt = location.hash;
  const prev = document.activeElement;
  const body = h('div', { class: 'dialog-body' });
  const closeBtn = h('button', { type: 'button', class: 'icon-btn', label: 'common.close', text: '×' });
  const title = h('h2', titleKey ? { i18n: titleKey } : { text: titleText || '' });
  const box = h('div', { class: 'dialog', role: 'dialog', 'aria-modal': 'true' },
    h('div', { class: 'dialog-head' }, title, closeBtn), body);
  const back = h('div', { class: 'dialog-back' }, box);
  const close = () => {
    back.remove();
    document.removeEventListener('keydown', onKey);
    window.removeEventListener('hashchange', onNavigate);
    if (prev && prev.focus && prev.isConnected) prev.focus();
  };
  const onKey = (e) => { if (e.key === 'Escape') close(); };
  const onNavigate = () => { if (location.hash !== openedAt) close(); };
  window.addEventListener('hashchange', onNavigate);
  closeBtn.addEventListener('click', close);
  back.addEventListener('click', (e) => { if (e.target === back) close(); });
  document.addEventListener('keydown', onKey);
  document.body.appendChild(back);
  closeBtn.focus();
  return { el: box, body, title, close };
}

export function progressBar(fraction, labelKey) {
  const bar = h('div', { class: 'bar-fill' });
  const el = h('div', { class: 'bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
                        label: labelKey }, bar);
  const set = (f) => {
    const pct = Math.max(0, Math.min(100, Math.round((f || 0) * 100)));
    bar.style.width = pct + '%';
    el.setAttribute('aria-valuenow', String(pct));
  };
  set(fraction);
  return { el, set };
}

export function spinner() { return h('span', { class: 'spinner', 'aria-hidden': 'true' }); }

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs, text) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
  if (text !== undefined) el.textContent = text;
  return el;
}

// Horizontal bars: rows of { label, value }; labels are set as text.
export function barChart(rows, opts = {}) {
  const width = opts.width || 420;
  const rowH = 22;
  const labelW = opts.labelWidth || 130;
  const max = Math.max(1e-9, ...rows.map((r) => r.value || 0));
  const root = svg('svg', { viewBox: `0 0 ${width} ${rows.length * rowH + 4}`, class: 'chart', role: 'img' });
  if (opts.title) root.appendChild(svg('title', {}, opts.title));
  rows.forEach((r, i) => {
    const y = i * rowH + 2;
    const w = Math.max(1, ((r.value || 0) / max) * (width - labelW - 60));
    const label = String(r.label);
    root.appendChild(svg('text', { x: labelW - 6, y: y + 14, 'text-anchor': 'end', class: 'chart-label' },
      label.length > 18 ? label.slice(0, 17) + '…' : label));
    root.appendChild(svg('rect', { x: labelW, y: y + 3, width: w, height: rowH - 8, rx: 2, class: 'chart-bar' }));
    root.appendChild(svg('text', { x: labelW + w + 4, y: y + 14, class: 'chart-value' },
      opts.format ? opts.format(r.value) : String(r.value)));
  });
  return root;
}

export function setBusy(button, busy) {
  button.disabled = !!busy;
  button.setAttribute('aria-busy', busy ? 'true' : 'false');
}

export function emptyLine(key) { return h('p', { class: 'muted', i18n: key }); }


// Asks once before a destructive step: the text names what goes; resolves true on confirm.
// With `typed`, the confirm button waits until exactly that text has been typed.
export function confirmAction({ titleKey, textKey, args = [], confirmKey = 'common.delete', typed }) {
  return new Promise((resolve) => {
    const d = dialog(titleKey);
    let answered = false;
    const done = (v) => { if (!answered) { answered = true; resolve(v); } d.close(); };
    const ok = h('button', { type: 'button', class: 'danger', i18n: confirmKey, 'data-confirm': '1', onclick: () => done(true) });
    const cancel = h('button', { type: 'button', i18n: 'common.cancel', onclick: () => done(false) });
    let input = null;
    if (typed) {
      input = h('input', { type: 'text', id: 'confirm-typed', autocomplete: 'off' });
      ok.disabled = true;
      ok.setAttribute('aria-describedby', 'confirm-typed-label');
      input.addEventListener('input', () => { ok.disabled = input.value !== typed; });
    }
    fill(d.body, h('p', { i18n: textKey, i18nArgs: args }),
      typed ? h('label', { for: 'confirm-typed', id: 'confirm-typed-label', i18n: 'common.type_to_confirm', i18nArgs: [typed] }) : null, input,
      h('div', { class: 'row' }, ok, cancel));
    const obs = new MutationObserver(() => { if (!d.el.isConnected) { obs.disconnect(); if (!answered) { answered = true; resolve(false); } } });
    obs.observe(document.body, { childList: true });
    (input || cancel).focus();
  });
}

let whyCount = 0;

// The reasons of a group of controls that may be switched off: a line of text beside them
// saying why each one that is off is off (the same reason once), and each such control
// described by it. `set(control, key, ...args)` switches a control off with that reason,
// `set(control, null)` on again.
export function reasonLine(cls = '') {
  const el = h('p', { class: `why muted small ${cls}`.trim(), id: `why-${++whyCount}` });
  el.hidden = true;
  const reasons = new Map();
  const draw = () => {
    const texts = [...new Set([...reasons.values()].map(([k, a]) => t(k, ...a)))];
    el.textContent = texts.join(' ');
    el.hidden = !texts.length;
  };
  function set(control, key, ...args) {
    control.disabled = !!key;
    if (key) {
      reasons.set(control, [key, args]);
      control.setAttribute('aria-describedby', el.id);
    } else {
      reasons.delete(control);
      if (control.getAttribute('aria-describedby') === el.id) control.removeAttribute('aria-describedby');
    }
    draw();
  }
  window.addEventListener('kb-lang', draw);
  return { el, set };
}

// Wide tables in a narrow window: while a table is wider than its frame, a line above it
// says it scrolls sideways and the frame's edges shade the side where there is more.
export function watchWideTables(root) {
  let queued = false;
  const update = () => {
    queued = false;
    for (const wrap of root.querySelectorAll('.table-wrap')) {
      const more = wrap.scrollWidth - wrap.clientWidth > 1;
      const prev = wrap.previousElementSibling;
      let note = prev && prev.classList.contains('scroll-note') ? prev : null;
      if (more && !note) {
        note = h('p', { class: 'scroll-note muted small', i18n: 'common.scroll_sideways' });
        wrap.before(note);
      }
      // Written only on a change: an attribute written, even unchanged, wakes the observer.
      if (note && note.hidden !== !more) note.hidden = !more;
      const atStart = wrap.scrollLeft <= 1;
      const atEnd = wrap.scrollLeft + wrap.clientWidth >= wrap.scrollWidth - 1;
      const side = !more ? '' : atStart ? 'right' : atEnd ? 'left' : 'both';
      if ((wrap.dataset.scrolls || '') !== side) wrap.dataset.scrolls = side;
    }
  };
  const queue = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(update);
  };
  new MutationObserver(queue).observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden'] });
  window.addEventListener('resize', queue);
  root.addEventListener('scroll', queue, true);
  queue();
}
