// Hand edits of the wiki for administrators: an entity or concept page edited with a live
// preview of its note (its back-links stay as the server keeps them), an entry created by
// hand, and an entry or node page enriched from a file or a web address (queued; the
// maintenance screen shows the queue). Hidden while this server lacks their routes.
import { h, fill } from '../dom.js';
import { t } from '../i18n.js';
import { api } from '../api.js';
import { renderMarkdown } from '../markdown.js';
import { dialog, notice, setBusy } from '../ui.js';

const items = (text) => String(text).split('\n').map((s) => s.trim()).filter(Boolean);

// A markdown text area beside its rendered preview, redrawn on every keystroke.
function editorWithPreview(id, labelKey, value, rows = 10) {
  const area = h('textarea', { id, rows: String(rows), value: value || '' });
  const preview = h('article', { class: 'md mt-preview' });
  const draw = () => fill(preview, renderMarkdown(area.value));
  area.addEventListener('input', draw);
  draw();
  const el = h('div', { class: 'cols' }, h('div', { class: 'form' }, h('label', { for: id, i18n: labelKey }), area),
    h('div', {}, h('span', { class: 'small-title', i18n: 'mt.preview' }), preview));
  return { el, area };
}

// Runs fn with the form's button busy; an error shows in msg and keeps the dialog open.
async function submitting(button, msg, fn) {
  setBusy(button, true);
  msg.textContent = '';
  try {
    await fn();
  } catch (err) {
    msg.textContent = err.message;
  } finally {
    setBusy(button, false);
  }
}

function formDialog(titleKey, titleText, fields, saveKey, onSubmit) {
  const d = dialog(titleKey, titleText);
  d.el.classList.add('wide');
  const msg = h('p', { class: 'error-text', role: 'alert' });
  const save = h('button', { type: 'submit', class: 'primary', i18n: saveKey });
  const form = h('form', { class: 'form' }, fields, msg, h('div', { class: 'row' }, save));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    submitting(save, msg, () => onSubmit(d));
  });
  d.body.appendChild(form);
  return d;
}

// nodeBar(node, kind, file, onSaved): edit and enrich for an entity or concept page.
export function nodeBar(node, kind, file, onSaved) {
  const bar = h('div', { class: 'row maint-bar' });
  const name = String(node.name || node.slug || file);

  function edit() {
    const nameIn = h('input', { id: 'nd-name', value: name });
    const kindIn = h('input', { id: 'nd-kind', value: String(node.kind || node.node_kind || '') });
    const aliases = h('textarea', { id: 'nd-aliases', rows: '3', value: (node.aliases || []).map(String).join('\n') });
    const note = editorWithPreview('nd-note', 'nd.note', String(node.note || ''), 6);
    const points = h('textarea', { id: 'nd-points', rows: '5', value: (node.deep_points || []).map(String).join('\n') });
    formDialog(null, t('nd.edit_title', name), [
      h('label', { for: nameIn.id, i18n: 'nd.name' }), nameIn,
      kind === 'entities' ? [h('label', { for: kindIn.id, i18n: 'nd.kind' }), kindIn] : null,
      h('label', { for: aliases.id, i18n: 'dt.aliases_lines' }), aliases, note.el,
      h('label', { for: points.id, i18n: 'nd.points' }), points,
      h('p', { class: 'muted small', i18n: 'nd.backlinks_kept' })], 'common.save', async (d) => {
      const body = { kind, file, name: nameIn.value.trim(), note: note.area.value.trim(), aliases: items(aliases.value),
                     deep_points: items(points.value) };
      if (kind === 'entities') body.node_kind = kindIn.value.trim();
      else if (node.kind) body.node_kind = String(node.kind);
      const r = await api('/api/wiki/node/save', { json: body });
      d.close();
      notice(r && r.renamed ? t('nd.renamed', body.name) : t('mt.saved'));
      onSaved();
    });
    nameIn.focus();
  }

  bar.append(enrichButton(file, kind, node.name));
  bar.prepend(h('button', { type: 'button', class: 'mini', 'data-act': 'edit-node', i18n: 'nd.edit', onclick: edit }));
  return bar;
}

// createEntryButton(onCreated): "New entry" for the wiki list.
export function createEntryButton(onCreated) {
  const btn = h('button', { type: 'button', class: 'mini', id: 'wiki-create', i18n: 'nd.create' });
  btn.addEventListener('click', async () => {
    const titleIn = h('input', { id: 'cr-title', required: true });
    const typeSel = h('select', { id: 'cr-type' });
    const body = editorWithPreview('cr-body', 'nd.body', '', 12);
    formDialog('nd.create', null, [
      h('label', { for: titleIn.id, i18n: 'mt.title' }), titleIn,
      h('label', { for: typeSel.id, i18n: 'ingest.doc_type' }), typeSel, body.el], 'nd.create', async (d) => {
      const r = await api('/api/wiki/create', { json: { title: titleIn.value.trim(), doc_type: typeSel.value, body: body.area.value } });
      d.close();
      notice(t('nd.created', String(r.title || titleIn.value)));
      onCreated(String(r.file));
    });
    titleIn.focus();
    try {
      const dt = await api('/api/doc-types');
      fill(typeSel, h('option', { value: '', i18n: 'acc.none_chosen' }), (dt.types || []).map((n) => h('option', { value: String(n), text: String(n) })));
    } catch (e) { /* the server takes an empty type as Other */ }
  });
  return btn;
}

// "Enrich" for a summary entry (pageDir 'summaries') or a node page: a file or an address.
// `title`: the entry's title, which the dialog names (the file name when there is none).
export function enrichButton(mainFile, pageDir, title) {
  return h('button', { type: 'button', class: 'mini', 'data-act': 'enrich', i18n: 'en.enrich', onclick: () => {
    const fileIn = h('input', { type: 'file', id: 'en-file' });
    const urlIn = h('input', { type: 'url', id: 'en-url', ph: 'en.url_ph' });
    formDialog(null, t('en.title', String(title || mainFile)), [
      h('p', { class: 'muted small', i18n: 'en.note' }),
      h('label', { for: fileIn.id, i18n: 'en.file' }), fileIn,
      h('label', { for: urlIn.id, i18n: 'en.url' }), urlIn], 'en.enrich', async (d) => {
      let r;
      if (fileIn.files && fileIn.files[0]) {
        const fd = new FormData();
        fd.append('main_file', mainFile);
        fd.append('page_dir', pageDir);
        fd.append('file', fileIn.files[0]);
        r = await api('/api/wiki/enrich', { method: 'POST', body: fd });
      } else if (urlIn.value.trim()) {
        r = await api('/api/wiki/enrich', { json: { main_file: mainFile, page_dir: pageDir, url: urlIn.value.trim() } });
      } else {
        throw new Error(t('en.nothing'));
      }
      d.close();
      const q = dialog('en.queued_title');
      q.body.append(h('p', { i18n: 'en.queued', i18nArgs: [String(r.queued || '')] }),
        h('a', { href: '#/maint', class: 'chip', i18n: 'en.see_queue', onclick: () => q.close() }));
    });
  } });
}
