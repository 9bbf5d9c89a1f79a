// The page's language: one dictionary of every text in both languages (strings.js), the
// choice remembered in the browser, and a change event the shell listens to. Until a person
// chooses, the page speaks the browser's language, as the sign-in and setup pages do.
import { STRINGS } from './strings.js';

const KEY = 'kb-lang';
let current = readSaved();

function readSaved() {
  try {
    const v = localStorage.getItem(KEY);
    if (v === 'zh' || v === 'en') return v;
  } catch (e) { /* storage may be off */ }
  return browserLang();
}

// The same rule as the sign-in page's: a browser language beginning with "zh" is Chinese,
// any other English.
export function browserLang() {
  const n = typeof navigator !== 'undefined' && navigator.language ? String(navigator.language) : 'zh';
  return n.toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

export function lang() { return current; }

export function setLang(l) {
  if (l !== 'zh' && l !== 'en') return;
  current = l;
  try { localStorage.setItem(KEY, l); } catch (e) { /* storage may be off */ }
  document.documentElement.lang = l === 'zh' ? 'zh-Hant' : 'en';
  window.dispatchEvent(new CustomEvent('kb-lang'));
}

// t('key', a, b): the text of the current language with {0}, {1} replaced. A count's noun
// is written "{0:entry|entries}": the first form when argument 0 is 1, else the second.
export function t(key, ...args) {
  const pair = STRINGS[key];
  let s = pair ? pair[current === 'zh' ? 0 : 1] : key;
  s = s.replace(/\{(\d+):([^|{}]*)\|([^{}]*)\}/g, (m, i, one, many) => (Number(args[Number(i)]) === 1 ? one : many));
  args.forEach((a, i) => { s = s.split(`{${i}}`).join(String(a)); });
  return s;
}

export function hasText(key) { return Object.prototype.hasOwnProperty.call(STRINGS, key); }
