// The staging folder (converted markdown waiting for or kept after its build): the list
// and one file's text.
import { h, clear } from '../dom.js';
import { api, query } from '../api.js';
import { registerScreen } from '../router.js';
import { renderMarkdown } from '../markdown.js';
import { errorLine, emptyLine } from '../ui.js';
import { stripFrontMatter } from './wiki.js';

export function stagingScreen() {
  registerScreen({ id: 'staging', nav: 'nav.staging', role: 'admin', probe: '/api/staging', create });
}

function create() {
  const el = h('section', { class: 'staging' });

  async function showList() {
    clear(el).appendChild(h('h1', { i18n: 'nav.staging' }));
    let rows;
    try {
      rows = await api('/api/staging');
    } catch (e) {
      el.appendChild(errorLine(e.message, showList));
      return;
    }
    if (!Array.isArray(rows) || !rows.length) { el.appendChild(emptyLine('staging.empty')); return; }
    el.appendChild(h('div', { class: 'table-wrap' }, h('table', { class: 'grid' },
      h('thead', {}, h('tr', {}, h('th', { i18n: 'staging.file' }), h('th', { i18n: 'staging.chars' }))),
      h('tbody', {}, rows.map((r) => h('tr', {},
        h('td', {}, h('a', { href: `#/staging/page?f=${encodeURIComponent(String(r.file))}`, text: String(r.file) })),
        h('td', { class: 'num', text: String(r.chars ?? '') })))))));
  }

  async function showPage(f) {
    clear(el).append(h('a', { href: '#/staging', class: 'back', i18n: 'staging.back' }), h('h1', { text: f }));
    try {
      const p = await api('/api/staging/page' + query({ f }));
      const raw = h('pre', { class: 'raw', text: String(p.content || '') });
      const md = h('article', { class: 'md' }, renderMarkdown(stripFrontMatter(p.content)));
      const toggle = h('button', { type: 'button', class: 'mini', i18n: 'staging.raw' });
      raw.hidden = true;
      toggle.addEventListener('click', () => { raw.hidden = !raw.hidden; md.hidden = !raw.hidden; });
      el.append(toggle, md, raw);
    } catch (e) {
      el.appendChild(errorLine(e.message));
    }
  }

  return {
    el,
    show(route) {
      if (route.sub === 'page' && route.params.f) showPage(route.params.f);
      else showList();
    },
  };
}
