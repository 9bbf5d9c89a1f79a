// Names of department, title and document-type entries in the UI language.
import { lang } from '../i18n.js';

// A menu entry ({id, zh, en}) by its name in the UI language; an unknown id as itself.
export function menuName(items, id) {
  if (!id) return '–';
  const item = (items || []).find((x) => x && x.id === id);
  if (!item) return String(id);
  return String((lang() === 'zh' ? item.zh : item.en) || item.zh || item.en || id);
}
