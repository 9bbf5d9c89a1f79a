// Document-type names as the page's language words them. Pages and cards carry the name a
// document was filed under (in either language); the type menu's label map gives each
// name's Chinese and English forms. A name the map does not know is shown as written. A
// change of the types reads the map again and tells the screens ('kb-doctypes'), so a type
// made in this session shows its name in either language at once.
import { api } from './api.js';
import { lang } from './i18n.js';
import { h } from './dom.js';

let labels = {};
let asked = null;

// Reads the label map once per page load; later calls wait for the same answer.
export function loadDocTypeNames() {
  if (!asked) {
    asked = api('/api/doc-types')
      .then((d) => { labels = d && d.labels && typeof d.labels === 'object' ? d.labels : {}; })
      .catch(() => { labels = {}; });
  }
  return asked;
}

export function reloadDocTypeNames() {
  asked = null;
  return loadDocTypeNames().then(() => { window.dispatchEvent(new CustomEvent('kb-doctypes')); });
}

export function docTypeName(name) {
  const text = String(name || '');
  const l = Object.prototype.hasOwnProperty.call(labels, text) ? labels[text] : null;
  const shown = l && typeof l === 'object' ? l[lang() === 'en' ? 'en' : 'zh'] : '';
  return typeof shown === 'string' && shown ? shown : text;
}

// A badge with a type's name that follows the language and the type list by itself.
export function docTypeChip(name, cls = 'chip small') {
  return h('span', { class: cls, 'data-doctype': String(name || ''), text: docTypeName(name) });
}

function renameChips() {
  for (const el of document.querySelectorAll('[data-doctype]')) el.textContent = docTypeName(el.dataset.doctype);
}
window.addEventListener('kb-lang', renameChips);
window.addEventListener('kb-doctypes', renameChips);
