// Markdown to DOM: marked renders, DOMPurify sanitises, then links are narrowed to http,
// https, mailto and '#', and code blocks get their copy and download buttons. Also the
// answer view that re-renders a streaming text at most once per animation frame.
import { h } from './dom.js';
import { t } from './i18n.js';

const LINK_OK = /^(?:https?:|mailto:|#)/i;
const IMG_OK = /^(?:https?:|\/images\/|data:image\/(?:png|jpe?g|gif|bmp|webp);)/i;

let hooked = false;
function hookPurifier() {
  if (hooked) return;
  hooked = true;
  window.DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') {
      const href = (node.getAttribute('href') || '').trim();
      if (!href || !LINK_OK.test(href)) node.removeAttribute('href');
      else if (!href.startsWith('#')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    }
    if (node.tagName === 'IMG') {
      const src = (node.getAttribute('src') || '').trim();
      if (!IMG_OK.test(src)) node.removeAttribute('src');
      node.setAttribute('loading', 'lazy');
    }
  });
}

const PURIFY_MD = { FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed'],
                    FORBID_ATTR: ['style'], RETURN_DOM_FRAGMENT: true };
const PURIFY_PREVIEW = { FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed'],
                         RETURN_DOM_FRAGMENT: true };

// Wiki links [[summaries/x]] or [[entities/x|label]] become links into the wiki views.
// With the page's link record ({"kind/slug": {title, readable}}, from the page view), a
// link shows the page's title instead of its slug, and one the viewer may not open (or a
// page that is gone) stays plain text.
function wikiLinks(text, links) {
  return text.replace(/\[\[(summaries|entities|concepts)\/([^\]|\n]{1,200})(?:\|([^\]\n]{1,200}))?\]\]/g,
    (_, kind, slug, label) => {
      const known = links && Object.prototype.hasOwnProperty.call(links, `${kind}/${slug.trim()}`)
        ? links[`${kind}/${slug.trim()}`] : null;
      const name = label || (known && typeof known.title === 'string' && known.title ? known.title : slug);
      const shown = name.replace(/[[\]\\*_`<>]/g, '\\$&');
      if (known && known.readable === false) return shown;
      const file = encodeURIComponent(slug.trim() + '.md').replace(/\(/g, '%28').replace(/\)/g, '%29');
      const target = kind === 'summaries' ? `#/wiki/page?f=${file}` : `#/wiki/node?kind=${kind}&f=${file}`;
      return `[${shown}](${target})`;
    });
}

export function renderMarkdown(text, opts = {}) {
  hookPurifier();
  const src = opts.wiki ? wikiLinks(String(text || ''), opts.links) : String(text || '');
  const html = window.marked.parse(src, { gfm: true, breaks: false, async: false });
  return window.DOMPurify.sanitize(html, PURIFY_MD);
}

// An HTML fragment from the server (document previews), sanitised again before insertion.
export function sanitizeHtml(html) {
  hookPurifier();
  return window.DOMPurify.sanitize(String(html || ''), PURIFY_PREVIEW);
}

// ---- code blocks ----------------------------------------------------------------------
const EXTS = 'xml|fbt|cfg|json|yaml|yml|st|html|css|js|ts|py|c|cpp|cs|java|sql|sh|ps1|ini|md|txt|csv|toml';
const FENCE_NAME_RE = new RegExp(`[\\p{L}\\p{N}_.-]+\\.(?:${EXTS})(?![\\p{L}\\p{N}])`, 'iu');
const LANG_EXT = { xml: 'xml', fbt: 'fbt', cfg: 'cfg', json: 'json', yaml: 'yaml', yml: 'yml', st: 'st', html: 'html',
                   js: 'js', javascript: 'js', ts: 'ts', python: 'py', py: 'py', c: 'c', cpp: 'cpp', css: 'css',
                   csharp: 'cs', cs: 'cs', java: 'java', sql: 'sql', bash: 'sh', sh: 'sh', ini: 'ini', md: 'md' };
const XML_NAME_RE = /<[A-Za-z_][\w.-]*(?:\s[^>]*?)?\sName\s*=\s*"([^"]+)"/;

export function fenceName(prev, tag, index, content) {
  const m = FENCE_NAME_RE.exec(prev || '');
  if (m) return m[0];
  const lower = (tag || '').toLowerCase();
  const ext = LANG_EXT[lower] || 'txt';
  if (lower === 'xml' || lower === 'fbt') {
    const n = XML_NAME_RE.exec(content);
    if (n) {
      const base = n[1].replace(/[^A-Za-z0-9_.-]/g, '_').slice(0, 64);
      if (base) return `${base}.${ext}`;
    }
  }
  return `snippet${index}.${ext}`;
}

// One entry per fenced block of the text, in order: its download name, or null for a
// block that is prose wrapped in a fence (or empty).
export function codeBlockNames(text) {
  const lines = String(text || '').split('\n');
  const names = [];
  let prev = '';
  let count = 0;
  for (let i = 0; i < lines.length; i++) {
    const trimmed = lines[i].trim();
    if (!trimmed.startsWith('```')) {
      if (trimmed) prev = trimmed;
      continue;
    }
    const tag = trimmed.slice(3).trim();
    const body = [];
    for (i++; i < lines.length && !lines[i].trim().startsWith('```'); i++) body.push(lines[i]);
    const content = body.join('\n');
    const first = body.find((l) => l.trim()) || '';
    const prose = !tag && (/^#{1,6} /.test(first.trim()) || /^[*-]\s+\*\*/.test(first.trim()));
    if (prose || !content.trim()) names.push(null);
    else names.push(fenceName(prev, tag, ++count, content));
    prev = '';
  }
  return names;
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    const ta = h('textarea', { class: 'offscreen', 'aria-hidden': 'true' });
    ta.value = text;
    document.body.appendChild(ta);
    ta.select();
    const ok = document.execCommand('copy');
    ta.remove();
    return ok;
  }
}

export function downloadText(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const a = h('a', { href: url, download: name, class: 'offscreen' });
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// Adds the tool bar to every code block below root that has none yet.
export function decorateCode(root, text) {
  const pres = [...root.querySelectorAll('pre')];
  if (!pres.some((p) => !p.dataset.tools)) return;
  const names = codeBlockNames(text);
  pres.forEach((pre, i) => {
    if (pre.dataset.tools) return;
    pre.dataset.tools = '1';
    const code = pre.querySelector('code') || pre;
    const name = names[i] || null;
    const copy = h('button', { type: 'button', class: 'mini', i18n: 'code.copy' });
    copy.addEventListener('click', async () => {
      const ok = await copyText(code.textContent);
      copy.dataset.i18n = ok ? 'code.copied' : 'code.copy_failed';
      copy.textContent = t(copy.dataset.i18n);
      setTimeout(() => { copy.dataset.i18n = 'code.copy'; copy.textContent = t('code.copy'); }, 1500);
    });
    const bar = h('div', { class: 'code-tools' }, name ? h('span', { class: 'code-name', text: name }) : null, copy,
      name ? h('button', { type: 'button', class: 'mini', i18n: 'code.download', tip: 'code.download',
                           onclick: () => downloadText(name, code.textContent) }) : null);
    pre.parentNode.insertBefore(h('div', { class: 'code-wrap' }), pre);
    const wrap = pre.previousSibling;
    wrap.appendChild(bar);
    wrap.appendChild(pre);
  });
}

// ---- streaming view -------------------------------------------------------------------
// Blocks that end before a blank line outside a code fence are rendered once and kept;
// only the open tail is rendered again, once per animation frame, so a long answer costs
// time linear in its length. `follow`, when set, is called before a render and returns
// what to call after it (the chat keeps the view at the bottom while the reader is there).
export class StreamView {
  constructor(el) {
    this.el = el;
    this.text = '';
    this.committed = 0;
    this.scanPos = 0;
    this.inFence = false;
    this.lastSplit = 0;
    this.frame = 0;
    this.doneEl = h('div');
    this.tailEl = h('div');
    el.append(this.doneEl, this.tailEl);
  }

  append(piece) {
    this.text += piece;
    if (!this.frame) this.frame = requestAnimationFrame(() => this.flush());
  }

  scan() {
    const end = this.text.lastIndexOf('\n') + 1;
    while (this.scanPos < end) {
      const nl = this.text.indexOf('\n', this.scanPos);
      const line = this.text.slice(this.scanPos, nl);
      const trimmed = line.trim();
      if (trimmed.startsWith('```')) this.inFence = !this.inFence;
      this.scanPos = nl + 1;
      if (!trimmed && !this.inFence) this.lastSplit = this.scanPos;
    }
  }

  flush() {
    this.frame = 0;
    const follow = this.follow ? this.follow() : null;
    this.scan();
    if (this.lastSplit > this.committed) {
      const part = this.text.slice(this.committed, this.lastSplit);
      const block = h('div');
      block.appendChild(renderMarkdown(part));
      decorateCode(block, part);
      this.doneEl.appendChild(block);
      this.committed = this.lastSplit;
    }
    const tail = this.text.slice(this.committed);
    this.tailEl.replaceChildren(renderMarkdown(tail));
    decorateCode(this.tailEl, tail);
    if (follow) follow();
  }

  // The whole text once more, as one document, when the stream has ended.
  finish() {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    const follow = this.follow ? this.follow() : null;
    this.el.replaceChildren(renderMarkdown(this.text));
    decorateCode(this.el, this.text);
    if (follow) follow();
  }
}
