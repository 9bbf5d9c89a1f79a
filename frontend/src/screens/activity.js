// API activity: for administrators the per-account summary, the newest calls and the live
// sessions; for every account its own API records (what the model really answered).
import { h, fill } from '../dom.js';
import { api, query } from '../api.js';
import { registerScreen } from '../router.js';
import { dialog, errorLine, emptyLine } from '../ui.js';

export function activityScreens() {
  registerScreen({ id: 'activity', nav: 'nav.activity', role: 'admin', probe: '/api/api-activity?limit=1', create: createActivity });
  registerScreen({ id: 'myapi', nav: 'nav.myapi', role: 'user', probe: '/api/my-api-log?limit=1', create: createMine });
}

const cell = (v) => (v === null || v === undefined || v === '' ? '–' : String(v));

function table(cols, rows, rowFn) {
  return h('div', { class: 'table-wrap' }, h('table', { class: 'grid' },
    h('thead', {}, h('tr', {}, cols.map((c) => h('th', { i18n: `act.${c}` })))),
    h('tbody', {}, rows.map(rowFn))));
}

function okCell(ok) { return h('td', { class: ok ? 'yes' : 'no', i18n: ok ? 'act.ok_yes' : 'act.ok_no' }); }

function createActivity() {
  const el = h('section', { class: 'activity' });
  const days = h('select', { id: 'act-days' }, [1, 7, 30, 90].map((d) => h('option', { value: String(d), text: String(d) })));
  days.value = '7';
  const box = h('div');
  async function load() {
    fill(box, emptyLine('common.loading'));
    let a;
    try {
      a = await api('/api/api-activity' + query({ days: days.value, limit: 50 }));
    } catch (e) {
      fill(box, errorLine(e.message, load));
      return;
    }
    const summary = Array.isArray(a.summary) ? a.summary : [];
    const recent = Array.isArray(a.recent) ? a.recent : [];
    const sessions = Array.isArray(a.sessions) ? a.sessions : [];
    fill(box,
      h('h2', { i18n: 'act.summary' }),
      summary.length ? table(['user', 'calls', 'ok', 'failed', 'tokens', 'avg_sec', 'truncated', 'last'], summary, (r) => h('tr', {},
        ['user', 'calls', 'ok', 'failed', 'tokens', 'avg_sec', 'truncated', 'last'].map((k) => h('td', { class: k === 'user' || k === 'last' ? '' : 'num', text: cell(r[k]) }))))
        : emptyLine('act.none'),
      h('h2', { i18n: 'act.recent' }),
      recent.length ? table(['time', 'user', 'status', 'ok', 'elapsed', 'out_tokens', 'model', 'error'], recent, (r) => h('tr', {},
        h('td', { text: cell(r.time) }), h('td', { text: cell(r.user) }), h('td', { class: 'num', text: cell(r.status) }), okCell(r.ok),
        h('td', { class: 'num', text: cell(r.elapsed) }), h('td', { class: 'num', text: cell(r.out_tokens) }),
        h('td', { text: cell(r.model) }), h('td', { text: cell(r.error) }))) : emptyLine('act.none'),
      h('h2', { i18n: 'act.sessions' }),
      sessions.length ? table(['user', 'ip', 'online'], sessions, (s) => h('tr', {},
        h('td', { text: cell(s.username || s.user) }), h('td', { text: cell(s.ip) }),
        h('td', { class: s.online ? 'yes' : 'no', i18n: s.online ? 'acc.online_yes' : 'acc.online_no' }))) : emptyLine('act.none'));
  }
  days.addEventListener('change', load);
  el.append(h('div', { class: 'page-head row' }, h('h1', { class: 'grow', i18n: 'nav.activity' }),
    h('label', { for: days.id, i18n: 'act.days' }), days), box);
  return { el, show: load };
}

function createMine() {
  const el = h('section', { class: 'my-api-log' });
  const box = h('div');
  async function open(id) {
    const d = dialog('act.record');
    d.el.classList.add('wide');
    try {
      const r = await api('/api/my-api-log' + query({ id }));
      const res = r.response || {};
      fill(d.body,
        h('p', { class: 'muted', text: `${cell(r.time)} · ${cell(r.status)} · ${cell(res.model)}` }),
        r.error ? errorLine(String(r.error)) : null,
        h('h3', { i18n: 'act.answer' }), h('pre', { class: 'raw', text: String(res.text || '') }),
        (Array.isArray(res.files) ? res.files : []).map((f) => [h('h3', { text: String(f.name || '') }),
          h('pre', { class: 'raw', text: String(f.content || '') })]));
    } catch (e) {
      fill(d.body, errorLine(e.message));
    }
  }
  async function load() {
    fill(box, emptyLine('common.loading'));
    let a;
    try {
      a = await api('/api/my-api-log' + query({ limit: 50 }));
    } catch (e) {
      fill(box, errorLine(e.message, load));
      return;
    }
    const items = Array.isArray(a.items) ? a.items : [];
    fill(box, items.length ? table(['time', 'status', 'ok', 'prompt', 'files', 'model', 'elapsed', 'out_tokens'], items, (r) => h('tr', {},
      h('td', {}, h('button', { type: 'button', class: 'link', text: cell(r.time), onclick: () => open(r.id) })),
      h('td', { class: 'num', text: cell(r.status) }), okCell(r.ok), h('td', { text: cell(r.prompt) }),
      h('td', { text: Array.isArray(r.files) ? r.files.join(', ') : '' }), h('td', { text: cell(r.model) }),
      h('td', { class: 'num', text: cell(r.elapsed) }), h('td', { class: 'num', text: cell(r.out_tokens) }))) : emptyLine('act.none'));
  }
  el.append(h('h1', { i18n: 'nav.myapi' }), h('p', { class: 'muted small', i18n: 'act.mine_note' }), box);
  return { el, show: load };
}
