// The wiki: the entry list (filter box, type filter, a windowed list that stays fluid at
// tens of thousands of entries), the summary page view and the entity and concept pages.
import { h, clear, fill } from '../dom.js';
import { t, lang } from '../i18n.js';
import { docTypeName, docTypeChip } from '../doctype_names.js';
import { api, query } from '../api.js';
import { registerScreen } from '../router.js';
import { renderMarkdown } from '../markdown.js';
import { errorLine, emptyLine } from '../ui.js';
import { maintenanceBar } from './wiki_maint.js';
import { nodeBar, createEntryButton } from './wiki_edit.js';

const ROW_H = 34;

export function stripFrontMatter(text) {
  const s = String(text || '');
  if (!s.startsWith('---\n') && !s.startsWith('---\r\n')) return s;
  const end = s.indexOf('\n---', 3);
  if (end < 0) return s;
  const after = s.indexOf('\n', end + 4);
  return after < 0 ? '' : s.slice(after + 1);
}

export function pageHash(file) { return `#/wiki/page?f=${encodeURIComponent(file)}`; }
// Kinds the extraction writes, in either language, as the page's language words them;
// another kind is shown as written.
const KINDS = [['組織', 'organization', 'organisation', 'company', '公司'], ['人物', 'person', 'people'],
  ['產品', 'product'], ['技術', 'technology', 'tech'], ['概念', 'concept'], ['地點', 'location', 'place'],
  ['標準', 'standard'], ['法規', 'regulation', 'law'], ['事件', 'event'], ['文件', 'document'],
  ['元件', 'component'], ['軟體', 'software'], ['硬體', 'hardware'], ['方法', 'method'], ['指標', 'metric']];
const KIND_EN = { 組織: 'organization', 人物: 'person', 產品: 'product', 技術: 'technology', 概念: 'concept', 地點: 'location',
  標準: 'standard', 法規: 'regulation', 事件: 'event', 文件: 'document', 元件: 'component', 軟體: 'software',
  硬體: 'hardware', 方法: 'method', 指標: 'metric' };
export function kindLabel(kind) {
  const k = kind.trim().toLowerCase();
  const row = KINDS.find((r) => r.includes(k));
  if (!row) return kind;
  return lang() === 'zh' ? row[0] : KIND_EN[row[0]];
}

export function nodeHash(kind, slug) { return `#/wiki/node?kind=${kind}&f=${encodeURIComponent(slug + '.md')}`; }

export function wikiScreen() {
  registerScreen({ id: 'wiki', nav: 'nav.wiki', role: 'user', probe: '/api/wiki', create });
}

// A list that builds only the rows in view.
export class WindowedList {
  constructor(renderRow) {
    this.items = [];
    this.renderRow = renderRow;
    this.inner = h('div', { class: 'win-inner' });
    this.el = h('div', { class: 'win-list', role: 'list', tabindex: '0', label: 'wiki.list' }, this.inner);
    this.el.addEventListener('scroll', () => this.draw());
    window.addEventListener('resize', () => this.draw());
  }

  set(items) {
    this.items = items;
    this.inner.style.height = items.length * ROW_H + 'px';
    if (this.el.scrollTop > items.length * ROW_H) this.el.scrollTop = 0;
    this.drawn = null;
    this.draw();
  }

  draw() {
    const view = this.el.clientHeight || 600;
    const first = Math.max(0, Math.floor(this.el.scrollTop / ROW_H) - 5);
    const last = Math.min(this.items.length, Math.ceil((this.el.scrollTop + view) / ROW_H) + 5);
    const key = `${first}:${last}`;
    if (this.drawn === key) return;
    this.drawn = key;
    const rows = [];
    for (let i = first; i < last; i++) {
      const row = this.renderRow(this.items[i]);
      row.style.top = i * ROW_H + 'px';
      row.setAttribute('role', 'listitem');
      rows.push(row);
    }
    this.inner.replaceChildren(...rows);
  }
}

function create(ctx) {
  let entries = [];       // { file, title, key, type }
  let types = new Map();  // file -> doc_type
  const filter = h('input', { type: 'search', id: 'wiki-filter', ph: 'wiki.filter', label: 'wiki.filter' });
  const typeSel = h('select', { id: 'wiki-type', label: 'wiki.type' }, h('option', { value: '', i18n: 'wiki.all_types' }));
  const count = h('span', { class: 'muted small', id: 'wiki-count' });
  // An entry waiting for its build (new, or being re-analysed) is listed without a link
  // until its page is written.
  const list = new WindowedList((e) => (e.building
    ? h('div', { class: 'win-row building', 'data-file': e.file },
      h('span', { class: 'win-title muted', text: e.title }), h('span', { class: 'chip small', i18n: 'wiki.building' }))
    : h('a', { class: 'win-row', href: pageHash(e.file) },
      h('span', { class: 'win-title', text: e.title }), e.type ? docTypeChip(e.type) : null)));
  const listView = h('div', { class: 'wiki-list' },
    h('div', { class: 'toolbar' }, filter, typeSel, count,
      ctx.isAdmin ? createEntryButton((file) => ctx.go(pageHash(file))) : null), list.el);
  const pageView = h('div', { class: 'wiki-page' });
  const el = h('section', { class: 'wiki' }, listView, pageView);

  function applyFilter() {
    const q = filter.value.trim().toLowerCase();
    const ty = typeSel.value;
    const shown = [];
    for (const e of entries) {
      if (ty && e.type !== ty) continue;
      if (q && !e.key.includes(q)) continue;
      shown.push(e);
    }
    list.set(shown);
    count.dataset.i18n = 'wiki.count';
    count.dataset.i18nArgs = JSON.stringify([shown.length, entries.length]);
    count.textContent = t('wiki.count', shown.length, entries.length);
  }
  // The rows' and the filter's type names follow the language and the type list.
  const renameTypes = () => {
    for (const o of typeSel.options) if (o.value) o.textContent = docTypeName(o.value);
    list.drawn = null;
    list.draw();
  };
  window.addEventListener('kb-lang', renameTypes);
  window.addEventListener('kb-doctypes', renameTypes);
  filter.addEventListener('input', applyFilter);
  typeSel.addEventListener('change', applyFilter);

  async function loadList() {
    try {
      const [rows, status] = await Promise.all([api('/api/wiki'), api('/api/status').catch(() => null)]);
      entries = (Array.isArray(rows) ? rows : []).map((r) => ({
        file: String(r.file || ''), title: String(r.title || r.file || ''),
        key: (String(r.title || '') + ' ' + String(r.file || '')).toLowerCase(), type: types.get(r.file) || '',
      }));
      const listed = new Set(entries.map((e) => e.file));
      for (const name of status && Array.isArray(status.llm_pending) ? status.llm_pending : []) {
        const file = String(name);
        if (listed.has(file)) continue;
        let title = file.replace(/\.md$/, '');
        try { title = sessionStorage.getItem(`kb-rebuilding:${file}`) || title; } catch (e) { /* storage off */ }
        entries.push({ file, title, key: title.toLowerCase(), type: '', building: true });
      }
      applyFilter();
    } catch (e) {
      listView.appendChild(errorLine(e.message, loadList));
      return;
    }
    loadTypes();
  }

  // Document types come from the structure view, when this server has it.
  async function loadTypes() {
    if (!ctx.has('structure')) return;
    try {
      const s = await api('/api/structure');
      types = new Map((s.summaries || []).map((x) => [x.file, String(x.doc_type || '')]));
      for (const e of entries) e.type = types.get(e.file) || '';
      const names = [...new Set([...types.values()].filter(Boolean))].sort();
      const keep = typeSel.value;
      typeSel.replaceChildren(typeSel.firstChild, ...names.map((n) => h('option', { value: n, text: docTypeName(n) })));
      typeSel.value = names.includes(keep) ? keep : '';
      list.drawn = null;
      applyFilter();
    } catch (e) { /* the type filter stays empty */ }
  }

  function showList() {
    listView.hidden = false;
    pageView.hidden = true;
    loadList();
  }

  function back() {
    return h('a', { href: '#/wiki', class: 'back', i18n: 'wiki.back' });
  }

  async function showPage(file) {
    listView.hidden = true;
    pageView.hidden = false;
    clear(pageView).appendChild(h('p', { class: 'muted', i18n: 'common.loading' }));
    let p;
    try {
      p = await api('/api/wiki/page' + query({ f: file }));
    } catch (e) {
      clear(pageView).append(back(), errorLine(e.message));
      return;
    }
    const links = h('div', { class: 'row links' });
    if (ctx.has('chat')) {
      links.append(h('a', { class: 'chip', href: `#/chat?about=${encodeURIComponent(String(p.title || ''))}`, i18n: 'wiki.ask' }));
    }
    if (p.source_file) {
      links.append(h('button', { type: 'button', class: 'chip', 'data-act': 'source', i18n: 'wiki.open_source',
                                 onclick: () => ctx.openSource(String(p.source_file)) }));
    }
    if (p.staging && ctx.has('staging')) {
      links.append(h('a', { class: 'chip', href: `#/staging/page?f=${encodeURIComponent(p.staging)}`, i18n: 'wiki.staging' }));
    }
    const chips = (kind, items) => (Array.isArray(items) && items.length
      ? h('div', { class: 'chips' }, h('span', { class: 'small-title', i18n: `wiki.${kind}` }),
        items.map((x) => (p.links && p.links[`${kind}/${x.slug}`] && p.links[`${kind}/${x.slug}`].readable === false
          ? h('span', { class: 'chip', text: String(x.name || x.slug || '') })
          : h('a', { class: 'chip', href: nodeHash(kind, String(x.slug || '')), text: String(x.name || x.slug || '') }))))
      : null);
    const body = h('article', { class: 'md' });
    // The page's own first heading is the title shown above.
    body.appendChild(renderMarkdown(stripFrontMatter(p.content).replace(/^\s*# [^\n]*\n/, ''), { wiki: true, links: p.links }));
    const images = Array.isArray(p.images) && p.images.length && ctx.isAdmin
      ? h('div', { class: 'images' }, h('h3', { i18n: 'wiki.images' }), p.images.map((im) => h('figure', {},
        h('img', { src: String(im.url || '').startsWith('/images/') ? String(im.url) : null, alt: String(im.desc || im.name || ''),
                   loading: 'lazy' }),
        h('figcaption', {}, im.section ? h('strong', { text: String(im.section) + ' · ' }) : null, String(im.desc || im.name || '')))))
      : null;
    // Sources added to the entry: a document filed under it (its merge page is named
    // "<entry>__from_<source>") or an enrichment; each opens its own original file.
    const enrich = Array.isArray(p.enrichments) && p.enrichments.length
      ? h('div', { class: 'enrich' }, h('h3', { i18n: 'wiki.enrichments' }), p.enrichments.map((en) => {
        const source = String(en.source || '');
        const merged = /__from_/.test(String(en.file || ''));
        const points = Array.isArray(en.key_points) ? en.key_points.map(String).filter(Boolean) : [];
        return h('details', { 'data-file': String(en.file || '') },
          h('summary', {}, h('span', { class: 'chip small', i18n: merged ? 'wiki.merged_doc' : 'wiki.added_source' }), ' ',
            source || String(en.file || '')),
          source && !/^https?:/i.test(source)
            ? h('button', { type: 'button', class: 'chip', i18n: 'wiki.open_source', onclick: () => ctx.openSource(source) }) : null,
          en.summary ? h('div', { class: 'md' }, renderMarkdown(String(en.summary), { wiki: true, links: p.links })) : null,
          points.length ? h('ul', {}, points.map((x) => h('li', { text: x }))) : null);
      }))
      : null;
    fill(pageView, back(),
      h('header', { class: 'page-head' }, h('h1', { text: String(p.title || file) }),
        p.doc_type ? docTypeChip(p.doc_type, 'chip') : null, links),
      ctx.isAdmin ? maintenanceBar(p, () => showPage(file), () => { loadList(); ctx.go('#/wiki'); }) : null,
      chips('entities', p.entities), chips('concepts', p.concepts), body, images, enrich);
  }

  async function showNode(kind, file) {
    listView.hidden = true;
    pageView.hidden = false;
    clear(pageView).appendChild(h('p', { class: 'muted', i18n: 'common.loading' }));
    let n;
    try {
      n = await api('/api/wiki/node' + query({ kind, f: file }));
    } catch (e) {
      clear(pageView).append(back(), errorLine(e.message));
      return;
    }
    const aliases = Array.isArray(n.aliases) && n.aliases.length
      ? h('div', { class: 'chips' }, h('span', { class: 'small-title', i18n: 'wiki.aliases' }),
        n.aliases.map((a) => h('span', { class: 'chip', text: String(a) }))) : null;
    const points = Array.isArray(n.deep_points) && n.deep_points.length
      ? h('div', {}, h('h3', { i18n: 'wiki.points' }), h('ul', {}, n.deep_points.map((x) => h('li', { text: String(x) })))) : null;
    const backs = Array.isArray(n.backlinks) ? n.backlinks : [];
    fill(pageView, back(),
      h('header', { class: 'page-head' }, h('h1', { text: String(n.name || n.slug || file) }),
        h('span', { class: 'chip', i18n: kind === 'entities' ? 'wiki.entity' : 'wiki.concept' }),
        n.kind || n.type ? h('span', { class: 'chip', text: kindLabel(String(n.kind || n.type)) }) : null),
      ctx.isAdmin ? nodeBar(n, kind, file, () => showNode(kind, file)) : null,
      aliases,
      n.note ? h('p', { text: String(n.note) }) : null,
      points,
      h('h3', { i18n: 'wiki.backlinks' }),
      backs.length ? h('ul', { class: 'backlinks' }, backs.map((b) => h('li', {},
        h('a', { href: pageHash(String(b.file || '')), text: String(b.title || b.file || '') }),
        b.doc_type ? docTypeChip(b.doc_type) : null)))
        : emptyLine('wiki.no_backlinks'));
  }

  return {
    el,
    show(route) {
      if (route.sub === 'page' && route.params.f) showPage(route.params.f);
      else if (route.sub === 'node' && route.params.f) showNode(route.params.kind === 'concepts' ? 'concepts' : 'entities', route.params.f);
      else showList();
    },
  };
}
