// The departments and job titles lists of the accounts screen: add, rename, retire,
// restore and delete, with the accounts that still use an entry shown when a delete is
// refused. The menus come with the accounts list; every change answers the full lists.
import { h, fill } from '../dom.js';
import { t } from '../i18n.js';
import { api } from '../api.js';
import { dialog, notice, confirmAction } from '../ui.js';
import { menuName } from './accounts_names.js';

const KINDS = [{ kind: 'dept', key: 'departments', all: 'all_departments', title: 'org.departments' },
               { kind: 'title', key: 'titles', all: 'all_titles', title: 'org.titles' }];

// orgLists(onChange): { el, setMenus(data), load() }.
export function orgLists(onChange) {
  const el = h('div', { class: 'org-lists cols' });
  const lists = { dept: null, title: null };  // full lists (retired included) once the server sent them
  let menus = { departments: [], titles: [] };

  async function act(body, okKey) {
    try {
      const r = await api('/api/org/custom', { json: body });
      lists.dept = r.all_departments || lists.dept;
      lists.title = r.all_titles || lists.title;
      menus = { departments: r.departments || menus.departments, titles: r.titles || menus.titles };
      if (okKey) notice(t(okKey));
      render();
      onChange();
    } catch (e) {
      const users = e.data && Array.isArray(e.data.accounts) ? e.data.accounts : null;
      if (e.status === 409 && users) {
        const d = dialog('org.in_use');
        d.body.append(h('p', { text: e.message }), h('ul', { class: 'org-users' }, users.map((u) => h('li', { text: String(u) }))));
      } else {
        notice(e.message, 'error');
      }
    }
  }

  function nameDialog(kind, item) {
    const d = dialog(item ? 'org.rename' : 'org.add');
    const zh = h('input', { id: 'org-zh', maxlength: '24', required: true, value: item ? String(item.zh || '') : '' });
    const en = h('input', { id: 'org-en', maxlength: '24', value: item ? String(item.en || '') : '' });
    const form = h('form', { class: 'form' }, h('label', { for: zh.id, i18n: 'org.zh' }), zh,
      h('label', { for: en.id, i18n: 'org.en' }), en,
      h('div', { class: 'row' }, h('button', { type: 'submit', class: 'primary', i18n: 'common.save' })));
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      d.close();
      act(item ? { kind, action: 'rename', id: item.id, zh: zh.value, en: en.value } : { kind, action: 'add', zh: zh.value, en: en.value },
        'org.saved');
    });
    d.body.appendChild(form);
    zh.focus();
  }

  function render() {
    fill(el, KINDS.map(({ kind, key, title }) => {
      const items = lists[kind] || menus[key] || [];
      return h('div', { class: 'card', 'data-org': kind },
        h('div', { class: 'card-head' }, h('h2', { i18n: title }),
          h('button', { type: 'button', class: 'mini', i18n: 'org.add', onclick: () => nameDialog(kind) })),
        h('ul', { class: 'checks' }, items.map((it) => {
          const name = menuName(items, it.id);
          return h('li', { 'data-id': String(it.id), class: it.retired ? 'no' : '' },
            h('span', { class: 'grow', text: name }), it.retired ? h('span', { class: 'chip small', i18n: 'acc.retired' }) : null,
            h('button', { type: 'button', class: 'mini', i18n: 'org.rename', onclick: () => nameDialog(kind, it) }),
            it.retired
              ? h('button', { type: 'button', class: 'mini', i18n: 'org.restore', onclick: () => act({ kind, action: 'restore', id: it.id }, 'org.saved') })
              : h('button', { type: 'button', class: 'mini', i18n: 'org.retire', onclick: () => act({ kind, action: 'retire', id: it.id }, 'org.saved') }),
            String(it.id).includes(':c') ? h('button', { type: 'button', class: 'mini danger', i18n: 'common.delete', onclick: async () => {
              if (await confirmAction({ titleKey: 'org.delete_title', textKey: 'org.delete_text', args: [name] })) act({ kind, action: 'delete', id: it.id }, 'org.deleted');
            } }) : null);
        })));
    }));
  }

  return {
    el,
    setMenus(data) { menus = { departments: data.departments || [], titles: data.titles || [] }; if (!el.hidden) render(); },
    load() { render(); },
    render,
  };
}
