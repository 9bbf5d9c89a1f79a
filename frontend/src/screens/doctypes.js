// Document types for administrators: every type with its id, both names, aliases, retired
// state and the number of wiki entries that use it; add one from a ready-made template or
// empty; edit names, aliases, detection words, fields, sections, requirements and
// guidance; retire, restore, and delete a customer type (a refusal lists what still uses it).
import { h, fill } from '../dom.js';
import { t, lang } from '../i18n.js';
import { api } from '../api.js';
import { registerScreen } from '../router.js';
import { reloadDocTypeNames } from '../doctype_names.js';
import { dialog, notice, errorLine, emptyLine, confirmAction, setBusy } from '../ui.js';

export function docTypesScreen() {
  registerScreen({ id: 'doctypes', nav: 'nav.doctypes', role: 'admin', probe: '/api/doc-types/custom', create });
}

const LIST_KEYS = ['detect', 'fields', 'sections'];
const TEXT_KEYS = ['description', 'summary', 'depth', 'keep'];

// A record's extraction settings in one language: the flat ones, then the per-language
// block's non-empty values over them (the block wins, as extraction reads it).
export function settingsFor(rec, l) {
  const out = {};
  for (const k of [...TEXT_KEYS, ...LIST_KEYS, 'min_points']) if (rec[k] !== undefined) out[k] = rec[k];
  const block = rec.profile && typeof rec.profile === 'object' ? rec.profile[l] : null;
  if (block && typeof block === 'object') {
    for (const [k, v] of Object.entries(block)) {
      if (v === null || v === undefined || v === '' || (Array.isArray(v) && !v.length)) continue;
      out[k] = v;
    }
  }
  return out;
}

const lines = (v) => (Array.isArray(v) ? v.map(String).join('\n') : '');
const items = (text) => String(text).split('\n').map((s) => s.trim()).filter(Boolean);

function create() {
  const el = h('section', { class: 'doctypes' });
  const head = h('div', { class: 'toolbar' });
  const box = h('div');
  el.append(h('h1', { i18n: 'nav.doctypes' }), head, box);
  let data = { types: [], in_use: {}, max: 40, templates: [] };

  async function load() {
    // A reload after a change keeps the table in place until the new one is drawn.
    if (!box.firstChild) fill(box, emptyLine('common.loading'));
    try {
      data = await api('/api/doc-types/custom');
    } catch (e) {
      fill(box, errorLine(e.message, load));
      return;
    }
    render();
  }

  // One change through the route; the answer carries every record afterwards.
  async function act(body, okText) {
    try {
      const r = await api('/api/doc-types/custom', { json: body });
      if (okText) notice(okText);
      reloadDocTypeNames();
      await load();
      return r;
    } catch (e) {
      if (e.status === 409 && e.data && typeof e.data === 'object') inUse(e);
      else notice(e.message, 'error');
      return null;
    }
  }

  function inUse(e) {
    const d = dialog('dt.in_use');
    const accounts = Array.isArray(e.data.accounts) ? e.data.accounts : [];
    fill(d.body, h('p', { class: 'in-use-text', text: e.message }),
      h('p', { i18n: 'dt.in_use_docs', i18nArgs: [Number(e.data.documents) || 0] }),
      accounts.length ? h('div', {}, h('span', { class: 'small-title', i18n: 'dt.in_use_accounts' }),
        h('ul', { class: 'in-use-accounts' }, accounts.map((u) => h('li', { text: String(u) })))) : null);
  }

  function render() {
    const types = Array.isArray(data.types) ? data.types : [];
    const active = types.filter((x) => !x.retired).length;
    fill(head, h('span', { class: 'muted', i18n: 'dt.count', i18nArgs: [active, Number(data.max) || 40] }),
      h('button', { type: 'button', class: 'primary', id: 'dt-add', i18n: 'dt.add', onclick: addDialog }));
    // A store that cannot be read lists nothing and says why.
    if (typeof data.store_error === 'string' && data.store_error) { fill(box, errorLine(data.store_error, load)); return; }
    if (!types.length) { fill(box, emptyLine('dt.empty')); return; }
    const used = data.in_use && typeof data.in_use === 'object' ? data.in_use : {};
    // The name in the interface's language comes first; the id, which only an administrator
    // reading logs or grants needs, stands small beneath it.
    const nameCols = lang() === 'en' ? ['en', 'zh'] : ['zh', 'en'];
    fill(box, h('div', { class: 'table-wrap' }, h('table', { class: 'grid doctype-list' },
      h('thead', {}, h('tr', {}, [...nameCols.map((l) => `dt.${l}`), 'dt.aliases', 'dt.documents', 'dt.state', 'acc.actions']
        .map((k) => h('th', { i18n: k })))),
      h('tbody', {}, types.map((rec) => {
        const id = String(rec.id);
        const name = String(lang() === 'en' ? rec.en || rec.zh : rec.zh);
        // Names and aliases are data in their own languages, the same in both interfaces.
        const nameCell = (l, first) => h('td', l === 'zh' ? { lang: 'zh-Hant', 'data-lang': 'zh' } : {},
          h('span', { class: `dt-${l}`, text: String(rec[l] || '') }),
          first ? h('div', {}, h('code', { class: 'dt-id muted small', text: id })) : null);
        return h('tr', { 'data-type': id, class: rec.retired ? 'no' : '' },
          nameCell(nameCols[0], true), nameCell(nameCols[1], false),
          h('td', { class: 'small', 'data-lang': 'zh', text: (Array.isArray(rec.aliases) ? rec.aliases : []).map(String).join(t('common.list_sep')) }),
          h('td', { class: 'num dt-docs', text: String(Number(used[id]) || 0) }),
          h('td', {}, rec.retired ? h('span', { class: 'chip small', i18n: 'acc.retired' })
            : h('span', { class: 'muted small', i18n: 'dt.active' }),
            rec.builtin ? h('span', { class: 'chip small', i18n: 'dt.builtin' }) : null),
          h('td', {}, h('div', { class: 'row' },
            h('button', { type: 'button', class: 'mini', 'data-act': 'edit', i18n: 'acc.edit', onclick: () => editDialog(rec) }),
            rec.retired
              ? h('button', { type: 'button', class: 'mini', 'data-act': 'restore', i18n: 'org.restore',
                              onclick: () => act({ action: 'restore', id }, t('dt.restored', name)) })
              : h('button', { type: 'button', class: 'mini', 'data-act': 'retire', i18n: 'org.retire',
                              onclick: () => act({ action: 'remove', id }, t('dt.retired', name)) }),
            id.startsWith('dt:c') ? h('button', { type: 'button', class: 'mini danger', 'data-act': 'delete', i18n: 'common.delete',
              onclick: async () => {
                if (await confirmAction({ titleKey: 'dt.delete_title', textKey: 'dt.delete_text', args: [name, id] })) {
                  act({ action: 'delete', id }, t('dt.deleted', name));
                }
              } }) : null)));
      })))));
  }

  // Sends a dialog's form; on success closes it, shows the notice made from the answer and
  // reloads the list, on failure shows the error in the dialog.
  async function submit(d, save, msg, body, noticeOf) {
    setBusy(save, true);
    try {
      const r = await api('/api/doc-types/custom', { json: body });
      d.close();
      notice(noticeOf(r));
      reloadDocTypeNames();
      await load();
    } catch (err) {
      msg.textContent = err.message;
    } finally {
      setBusy(save, false);
    }
  }

  function addDialog() {
    const d = dialog('dt.add');
    const templates = Array.isArray(data.templates) ? data.templates : [];
    const tpl = h('select', { id: 'dt-template' }, h('option', { value: '', i18n: 'dt.template_none' }),
      templates.map((x) => h('option', { value: String(x.id), text: `${x.icon ? String(x.icon) + ' ' : ''}${String(x.name || x.id)}` })));
    const zh = h('input', { id: 'dt-new-zh', maxlength: '24' });
    const en = h('input', { id: 'dt-new-en', maxlength: '24' });
    const aliases = h('textarea', { id: 'dt-new-aliases', rows: '3' });
    const note = h('p', { class: 'muted small' });
    const aliasRow = h('div', { class: 'form' }, h('label', { for: aliases.id, i18n: 'dt.aliases_lines' }), aliases);
    // A picked template fills both name fields with its names; what the administrator typed
    // stays, and a name the previous template filled in gives way to the new one's.
    const filledFrom = { zh: '', en: '' };
    const sync = () => {
      const chosen = templates.find((x) => String(x.id) === tpl.value);
      for (const [l, input] of [['zh', zh], ['en', en]]) {
        const next = chosen ? String(chosen[l] || (l === lang() ? chosen.name || '' : '')) : '';
        if (input.value.trim() === '' || input.value === filledFrom[l]) {
          input.value = next;
          filledFrom[l] = next;
        }
      }
      note.dataset.i18n = chosen ? 'dt.template_note' : 'dt.empty_note';
      note.dataset.i18nArgs = JSON.stringify(chosen ? [Number(chosen.fields) || 0, Number(chosen.sections) || 0, Number(chosen.detect) || 0] : []);
      note.textContent = chosen ? t('dt.template_note', chosen.fields, chosen.sections, chosen.detect) : t('dt.empty_note');
      zh.required = !chosen;
      aliasRow.hidden = !!chosen;
    };
    tpl.addEventListener('change', sync);
    sync();
    const msg = h('p', { class: 'error-text', role: 'alert' });
    const save = h('button', { type: 'submit', class: 'primary', i18n: 'dt.add' });
    const form = h('form', { class: 'form' },
      h('label', { for: tpl.id, i18n: 'dt.template' }), tpl, note,
      h('label', { for: zh.id, i18n: 'org.zh' }), zh, h('label', { for: en.id, i18n: 'org.en' }), en, aliasRow,
      msg, h('div', { class: 'row' }, save));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const body = { action: 'add', zh: zh.value.trim(), en: en.value.trim() };
      if (tpl.value) body.template = tpl.value;
      else body.aliases = items(aliases.value);
      await submit(d, save, msg, body, (r) => {
        const rec = r && r.type ? r.type : null;
        return t('dt.added', rec ? String(lang() === 'en' ? rec.en || rec.zh : rec.zh) : body.zh);
      });
    });
    d.body.appendChild(form);
    tpl.focus();
  }

  // The settings shown and saved are those of the interface language; the other
  // language's half is edited with the interface switched to it.
  function editDialog(rec) {
    const l = lang() === 'en' ? 'en' : 'zh';
    const s = settingsFor(rec, l);
    const g = rec.guidance && typeof rec.guidance === 'object' ? rec.guidance : {};
    const d = dialog(null, t('dt.edit_title', String(rec.zh), String(rec.id)));
    d.el.classList.add('wide');
    const field = (id, labelKey, input) => [h('label', { for: id, i18n: labelKey }), input];
    const text = (id, v) => h('input', { id, value: v === undefined ? '' : String(v) });
    const area = (id, v, rows = 3) => h('textarea', { id, rows: String(rows), value: v === undefined ? '' : String(v) });
    const inputs = {
      zh: text('dt-zh', rec.zh), en: text('dt-en', rec.en), aliases: area('dt-aliases', lines(rec.aliases)),
      description: text('dt-description', s.description),
      detect: area('dt-detect', lines(s.detect), 4), fields: area('dt-fields', lines(s.fields), 4),
      sections: area('dt-sections', lines(s.sections), 4),
      summary: area('dt-summary', s.summary, 2), depth: area('dt-depth', s.depth, 2), keep: area('dt-keep', s.keep, 2),
      min_points: h('input', { id: 'dt-min-points', type: 'number', min: '0', max: '40', value: s.min_points ? String(s.min_points) : '' }),
      guidance: area('dt-guidance', g[l], 6), triggers: area('dt-triggers', lines(g.triggers), 3),
    };
    inputs.zh.maxLength = 24;
    inputs.en.maxLength = 24;
    const msg = h('p', { class: 'error-text', role: 'alert' });
    const save = h('button', { type: 'submit', class: 'primary', i18n: 'common.save' });
    const form = h('form', { class: 'form dt-edit' },
      h('p', { class: 'muted small', i18n: 'dt.lang_note' }),
      h('div', { class: 'cols' },
        h('div', { class: 'form' }, field('dt-zh', 'org.zh', inputs.zh), field('dt-en', 'org.en', inputs.en),
          field('dt-aliases', 'dt.aliases_lines', inputs.aliases), field('dt-description', 'dt.description', inputs.description),
          field('dt-detect', 'dt.detect', inputs.detect), field('dt-min-points', 'dt.min_points', inputs.min_points)),
        h('div', { class: 'form' }, field('dt-fields', 'dt.fields', inputs.fields), field('dt-sections', 'dt.sections', inputs.sections),
          field('dt-summary', 'dt.summary', inputs.summary), field('dt-depth', 'dt.depth', inputs.depth),
          field('dt-keep', 'dt.keep', inputs.keep))),
      field('dt-guidance', 'dt.guidance', inputs.guidance), field('dt-triggers', 'dt.triggers', inputs.triggers),
      msg, h('div', { class: 'row' }, save));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const body = { action: 'update', id: rec.id, zh: inputs.zh.value.trim(), en: inputs.en.value.trim(),
        aliases: items(inputs.aliases.value),
        guidance: { [l]: inputs.guidance.value.trim(), triggers: items(inputs.triggers.value) } };
      for (const k of TEXT_KEYS) body[k] = inputs[k].value.trim();
      for (const k of LIST_KEYS) body[k] = items(inputs[k].value);
      const n = parseInt(inputs.min_points.value, 10);
      if (n > 0) body.min_points = n;
      await submit(d, save, msg, body, () => t('dt.saved', body.zh || String(rec.zh)));
    });
    d.body.appendChild(form);
    inputs.zh.focus();
  }

  // The alias lists are joined in the interface language's way.
  window.addEventListener('kb-lang', () => { if (data.types.length) render(); });
  return { el, show: load };
}
