// Accounts for administrators: the user list with role, department, title and grants by
// document type; create, change role, reset password, grants, delete; the signed-in
// sessions with revoke; the own-password change.
import { h, clear, fill } from '../dom.js';
import { t, lang } from '../i18n.js';
import { api } from '../api.js';
import { registerScreen } from '../router.js';
import { dialog, errorLine, notice, setBusy, confirmAction, emptyLine, reasonLine } from '../ui.js';
import { passwordDialog } from '../password.js';
import { menuName } from './accounts_names.js';
import { orgLists } from './org_lists.js';

export function accountsScreen() {
  registerScreen({ id: 'accounts', nav: 'nav.accounts', role: 'admin', probe: '/api/auth/users', create });
}

// The grants of an account in words: null is unrestricted, [] is nothing.
function grantsText(choices, grants) {
  if (grants === null || grants === undefined) return t('acc.grants_all');
  if (!grants.length) return t('acc.grants_none');
  return grants.map((g) => menuName(choices, g)).join(t('common.list_sep'));
}

// The grant check list: "all" (unrestricted) above one box per choice. get() gives null for
// unrestricted or the list of checked ids.
function grantPicker(choices, grants, idPrefix) {
  const all = h('input', { type: 'checkbox', id: `${idPrefix}-all`, checked: grants === null || grants === undefined });
  const boxes = (choices || []).map((c, i) => h('input', {
    type: 'checkbox', id: `${idPrefix}-${i}`, value: String(c.id),
    checked: Array.isArray(grants) && grants.includes(c.id),
  }));
  // While "every type" is ticked the single types are off, and the line says why.
  const why = reasonLine();
  const sync = () => { for (const b of boxes) why.set(b, all.checked ? 'acc.why_all_types' : null); };
  all.addEventListener('change', sync);
  sync();
  const el = h('fieldset', { class: 'grant-picker' }, h('legend', { i18n: 'acc.grants' }),
    h('ul', { class: 'checks' },
      h('li', {}, all, h('label', { for: all.id, i18n: 'acc.grants_all' })),
      (choices || []).map((c, i) => h('li', {}, boxes[i],
        h('label', { for: boxes[i].id, text: menuName(choices, c.id) + (c.retired ? ` (${t('acc.retired')})` : '') })))),
    why.el, choices && choices.length ? null : h('p', { class: 'muted small', i18n: 'acc.no_choices' }));
  return { el, get: () => (all.checked ? null : boxes.filter((b) => b.checked).map((b) => b.value)) };
}

function menuSelect(id, items, value) {
  const sel = h('select', { id },
    h('option', { value: '', i18n: 'acc.none_chosen' }),
    (items || []).filter((x) => !x.retired || x.id === value).map((x) => h('option', { value: String(x.id), text: menuName(items, x.id) })));
  sel.value = value || '';
  return sel;
}

function roleSelect(id, value) {
  const sel = h('select', { id },
    h('option', { value: 'user', i18n: 'role.user' }),
    h('option', { value: 'admin', i18n: 'role.admin' }));
  sel.value = value || 'user';
  return sel;
}

function create(ctx) {
  const el = h('section', { class: 'accounts' });
  let data = null;
  let sessions = null;
  const usersBox = h('div');
  const sessionsBox = h('div');

  async function load() {
    try {
      data = await api('/api/auth/users');
    } catch (e) {
      fill(usersBox, errorLine(e.message, load));
      return;
    }
    renderUsers();
    org.setMenus(data);
    loadSessions();
  }

  async function loadSessions() {
    // Sign-in off: there are no sessions to list.
    if (!ctx.me.auth || ctx.me.username === 'local') { sessionsPart.hidden = true; return; }
    try {
      sessions = await api('/api/auth/sessions');
    } catch (e) {
      // Sign-in off: no sessions to list.
      if (e.status === 404) { sessionsPart.hidden = true; return; }
      fill(sessionsBox, errorLine(e.message, loadSessions));
      return;
    }
    renderSessions();
  }

  function renderUsers() {
    if (!data) return;
    const users = Array.isArray(data.users) ? data.users : [];
    fill(usersBox, h('div', { class: 'table-wrap' }, h('table', { class: 'grid users' },
      h('thead', {}, h('tr', {}, ['acc.username', 'acc.role', 'acc.department', 'acc.title', 'acc.grants', 'acc.actions']
        .map((k) => h('th', { i18n: k })))),
      h('tbody', {}, users.map((u) => userRow(u))))));
  }

  function userRow(u) {
    const name = String(u.username);
    const self = name === data.me;
    const role = roleSelect(`role-${name}`, u.role);
    const roleLabel = h('label', { for: role.id, class: 'offscreen', i18n: 'acc.role_of', i18nArgs: [name] });
    // One's own role is never changed from one's own session; the line under it says so.
    const why = reasonLine();
    if (self) why.set(role, 'acc.why_own_role');
    role.addEventListener('change', async () => {
      try {
        await api('/api/auth/users/role', { json: { username: name, role: role.value } });
        notice(t('acc.role_done', name));
        load();
      } catch (e) {
        notice(e.message, 'error');
        role.value = u.role;
      }
    });
    return h('tr', { 'data-user': name },
      h('td', {}, h('strong', { text: name }), self ? h('span', { class: 'chip small', i18n: 'acc.you' }) : null),
      h('td', {}, roleLabel, role, why.el),
      h('td', { text: menuName(data.departments, u.department) }),
      h('td', { text: menuName(data.titles, u.title) }),
      h('td', { class: 'grants', text: grantsText(data.doctypes, u.grants) }),
      h('td', {}, h('div', { class: 'row' },
        h('button', { type: 'button', class: 'mini', i18n: 'acc.edit', 'data-act': 'edit', onclick: () => editDialog(u) }),
        h('button', { type: 'button', class: 'mini', i18n: 'acc.reset_pw', 'data-act': 'reset', onclick: () => resetDialog(name) }),
        self ? null : h('button', { type: 'button', class: 'mini danger', i18n: 'common.delete', 'data-act': 'delete',
                                    onclick: () => remove(name) }))));
  }

  function editDialog(u) {
    const name = String(u.username);
    const d = dialog(null, t('acc.edit_title', name));
    const dept = menuSelect('edit-dept', data.departments, u.department);
    const title = menuSelect('edit-title', data.titles, u.title);
    const grants = grantPicker(data.doctypes, u.grants === undefined ? null : u.grants, 'edit-grant');
    const msg = h('p', { class: 'error-text', role: 'alert' });
    const save = h('button', { type: 'submit', class: 'primary', i18n: 'common.save' });
    const form = h('form', { class: 'form' },
      h('label', { for: dept.id, i18n: 'acc.department' }), dept,
      h('label', { for: title.id, i18n: 'acc.title' }), title,
      grants.el, msg, h('div', { class: 'row' }, save));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      setBusy(save, true);
      try {
        await api('/api/auth/users/profile', { json: { username: name, department: dept.value, title: title.value } });
        await api('/api/auth/users/grants', { json: { username: name, grants: grants.get() } });
        d.close();
        notice(t('acc.saved', name));
        load();
      } catch (err) {
        msg.textContent = err.message;
      } finally {
        setBusy(save, false);
      }
    });
    d.body.appendChild(form);
  }

  function resetDialog(name) {
    const d = dialog(null, t('acc.reset_title', name));
    const pw = h('input', { type: 'password', id: 'reset-pw', autocomplete: 'new-password', required: true, minlength: '6' });
    const msg = h('p', { class: 'error-text', role: 'alert' });
    const form = h('form', { class: 'form' }, h('label', { for: pw.id, i18n: 'pw.new' }), pw,
      h('p', { class: 'muted small', i18n: 'acc.reset_note' }), msg,
      h('div', { class: 'row' }, h('button', { type: 'submit', class: 'primary', i18n: 'common.save' })));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      try {
        await api('/api/auth/users/password', { json: { username: name, password: pw.value } });
        d.close();
        notice(t('acc.reset_done', name));
        loadSessions();
      } catch (err) {
        msg.textContent = err.message;
      }
    });
    d.body.appendChild(form);
    pw.focus();
  }

  async function remove(name) {
    if (!(await confirmAction({ titleKey: 'acc.delete_title', textKey: 'acc.delete_text', args: [name] }))) return;
    try {
      await api('/api/auth/users/delete', { json: { username: name } });
      notice(t('acc.deleted', name));
      load();
    } catch (e) {
      notice(e.message, 'error');
    }
  }

  function createForm() {
    const user = h('input', { id: 'new-user', autocomplete: 'off', required: true, minlength: '2' });
    const pw = h('input', { type: 'password', id: 'new-pw', autocomplete: 'new-password', required: true, minlength: '6' });
    const box = h('div');
    const msg = h('p', { class: 'error-text', role: 'alert' });
    const submit = h('button', { type: 'submit', class: 'primary', i18n: 'acc.create' });
    let role, dept, title, grants;
    const build = () => {
      role = roleSelect('new-role', role ? role.value : 'user');
      dept = menuSelect('new-dept', data && data.departments, dept ? dept.value : '');
      title = menuSelect('new-title', data && data.titles, title ? title.value : '');
      grants = grantPicker(data && data.doctypes, grants ? grants.get() : null, 'new-grant');
      fill(box,
        h('div', { class: 'form-row' }, h('label', { for: role.id, i18n: 'acc.role' }), role,
          h('label', { for: dept.id, i18n: 'acc.department' }), dept,
          h('label', { for: title.id, i18n: 'acc.title' }), title),
        grants.el);
    };
    const form = h('form', { class: 'card form new-user' }, h('h2', { i18n: 'acc.create_title' }),
      h('div', { class: 'form-row' }, h('label', { for: user.id, i18n: 'acc.username' }), user,
        h('label', { for: pw.id, i18n: 'acc.password' }), pw),
      box, msg, h('div', { class: 'row' }, submit));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      msg.textContent = '';
      setBusy(submit, true);
      const name = user.value.trim();
      try {
        await api('/api/auth/users', { json: { username: name, password: pw.value, role: role.value,
                                               department: dept.value, title: title.value } });
        const g = grants.get();
        if (g !== null) await api('/api/auth/users/grants', { json: { username: name, grants: g } });
        notice(t('acc.created', name));
        user.value = '';
        pw.value = '';
        grants = null;
        role = null;
        dept = null;
        title = null;
        await load();
        build();
      } catch (err) {
        msg.textContent = err.message;
      } finally {
        setBusy(submit, false);
      }
    });
    return { el: form, build };
  }

  function renderSessions() {
    const rows = sessions && Array.isArray(sessions.sessions) ? sessions.sessions : [];
    if (!rows.length) { fill(sessionsBox, emptyLine('acc.no_sessions')); return; }
    const when = (s) => (s ? new Date(s * 1000).toLocaleString(lang() === 'zh' ? 'zh-TW' : 'en') : '–');
    fill(sessionsBox, h('div', { class: 'table-wrap' }, h('table', { class: 'grid sessions' },
      h('thead', {}, h('tr', {}, ['acc.username', 'acc.role', 'acc.ip', 'acc.login_at', 'acc.last_seen', 'acc.online', 'acc.actions']
        .map((k) => h('th', { i18n: k })))),
      h('tbody', {}, rows.map((s) => h('tr', { 'data-session-of': String(s.username) },
        h('td', { text: String(s.username) }),
        h('td', { i18n: s.role === 'admin' ? 'role.admin' : 'role.user' }),
        h('td', { text: String(s.ip || '') }),
        h('td', { text: when(s.login_at) }),
        h('td', { text: when(s.last_seen) }),
        h('td', { class: s.online ? 'yes' : 'no', i18n: s.online ? 'acc.online_yes' : 'acc.online_no' }),
        h('td', {}, h('button', { type: 'button', class: 'mini danger', i18n: 'acc.revoke', onclick: () => revoke(s) }))))))));
  }

  async function revoke(s) {
    if (!(await confirmAction({ titleKey: 'acc.revoke_title', textKey: 'acc.revoke_text', args: [String(s.username)],
                                confirmKey: 'acc.revoke' }))) return;
    try {
      await api('/api/auth/sessions/revoke', { json: { id: s.id } });
      if (s.username === (data && data.me) && ctx.me.auth) { location.href = '/login'; return; }
      loadSessions();
    } catch (e) {
      notice(e.message, 'error');
      loadSessions();
    }
  }

  const form = createForm();
  const org = orgLists(() => load().then(() => form.build()));
  const sessionsPart = h('div', { class: 'sessions-part' },
    h('div', { class: 'card-head' }, h('h2', { i18n: 'acc.sessions' }),
      h('button', { type: 'button', class: 'mini', i18n: 'common.refresh', 'data-act': 'refresh-sessions', onclick: loadSessions })),
    sessionsBox);
  el.append(
    h('div', { class: 'page-head row' }, h('h1', { class: 'grow', i18n: 'nav.accounts' }),
      h('button', { type: 'button', i18n: 'pw.change', onclick: passwordDialog })),
    usersBox, form.el, org.el,
    sessionsPart);

  window.addEventListener('kb-lang', () => { renderUsers(); renderSessions(); if (data) form.build(); if (!org.el.hidden) org.render(); });
  return {
    el,
    async show() {
      clear(usersBox).appendChild(emptyLine('common.loading'));
      await load();
      form.build();
      org.load();
    },
  };
}
