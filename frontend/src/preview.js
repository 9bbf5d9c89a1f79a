// Opening a document: office files as the server's HTML preview (sanitised again here),
// anything else, or a file without preview, as the original in a new tab.
import { h } from './dom.js';
import { api, query } from './api.js';
import { sanitizeHtml } from './markdown.js';
import { dialog } from './ui.js';

const PREVIEWABLE = /\.(docx|xlsx|pptx|odt|ods)$/i;

export function sourceUrl(file) { return '/api/source' + query({ f: file }); }

export async function openSource(file) {
  if (!PREVIEWABLE.test(file)) {
    window.open(sourceUrl(file), '_blank', 'noopener');
    return;
  }
  const d = dialog(null, file);
  d.el.classList.add('wide');
  const body = h('div', { class: 'preview' }, h('p', { class: 'muted', i18n: 'common.loading' }));
  d.body.append(h('p', {}, h('a', { href: sourceUrl(file), target: '_blank', rel: 'noopener', i18n: 'preview.original' })), body);
  try {
    const r = await api('/api/preview' + query({ f: file }));
    body.replaceChildren(sanitizeHtml(r && r.html));
  } catch (e) {
    body.replaceChildren(h('p', { class: 'muted', i18n: e.status === 404 || e.status === 415 ? 'preview.none' : null,
                                  text: e.status === 404 || e.status === 415 ? undefined : e.message }));
  }
}
