// Maintenance of one entry from its page view, for administrators: edit the title and
// summary in a markdown editor with a live preview, re-analyse (queued, skipped, whether
// conversion comes first, and the backup folder), and delete with a confirmation. Hidden
// while this server lacks the maintenance routes.
import { h, fill } from '../dom.js';
import { t } from '../i18n.js';
import { api } from '../api.js';
import { enrichButton } from './wiki_edit.js';
import { renderMarkdown } from '../markdown.js';
import { dialog, notice, setBusy, confirmAction } from '../ui.js';

// The folder under which the server kept a copy of what an operation removed.
export function backupLine(folder) {
  return h('p', {}, h('span', { i18n: 'mt.backup' }), ' ', h('code', { class: 'backup-folder', text: folder }));
}

// maintenanceBar(page, onSaved, onGone): the bar element, filled once the check answers.
export function maintenanceBar(page, onSaved, onGone) {
  const bar = h('div', { class: 'row maint-bar' });
  const file = String(page.file);
  const title = String(page.title || file);

  function edit() {
    const d = dialog(null, t('mt.edit_title', title));
    d.el.classList.add('wide');
    const titleIn = h('input', { id: 'mt-title', value: String(page.title || '') });
    const summary = h('textarea', { id: 'mt-summary', rows: '12', value: String(page.summary || '') });
    const preview = h('article', { class: 'md mt-preview' });
    const draw = () => fill(preview, renderMarkdown(summary.value));
    summary.addEventListener('input', draw);
    draw();
    const msg = h('p', { class: 'error-text', role: 'alert' });
    const save = h('button', { type: 'submit', class: 'primary', i18n: 'common.save' });
    const form = h('form', { class: 'form' },
      h('label', { for: titleIn.id, i18n: 'mt.title' }), titleIn,
      h('div', { class: 'cols' }, h('div', { class: 'form' }, h('label', { for: summary.id, i18n: 'mt.summary' }), summary),
        h('div', {}, h('span', { class: 'small-title', i18n: 'mt.preview' }), preview)),
      msg, h('div', { class: 'row' }, save));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      setBusy(save, true);
      try {
        // Everything not edited here goes back as it came, so the save keeps it.
        await api('/api/wiki/save', { json: { file, data: {
          title: titleIn.value, doc_type: String(page.doc_type || ''), summary: summary.value,
          attributes: page.attributes && typeof page.attributes === 'object' ? page.attributes : {},
          entities: (page.entities || []).map((x) => String(x.name || x.slug || x)),
          concepts: (page.concepts || []).map((x) => String(x.name || x.slug || x)),
        } } });
        d.close();
        notice(t('mt.saved'));
        onSaved();
      } catch (err) {
        msg.textContent = err.message;
      } finally {
        setBusy(save, false);
      }
    });
    d.body.appendChild(form);
  }

  async function reanalyze() {
    if (!(await confirmAction({ titleKey: 'mt.reanalyze', textKey: 'mt.reanalyze_text', args: [title], confirmKey: 'mt.reanalyze' }))) return;
    try {
      const r = await api('/api/wiki/reanalyze', { json: { file } });
      if (r.queued_count) {
        // The list names the entry by this title while it waits for its rebuild.
        try { sessionStorage.setItem(`kb-rebuilding:${file}`, title); } catch (e) { /* storage off */ }
        onGone();
      }
      // Opened over the list the entry left for, so the dialog stays once there.
      const d = dialog('mt.reanalyze');
      fill(d.body,
        h('p', { i18n: 'mt.queued', i18nArgs: [Number(r.queued_count) || 0] }),
        r.converting ? h('p', { class: 'muted', i18n: 'mt.converting' }) : null,
        Array.isArray(r.skipped) && r.skipped.length
          ? h('ul', {}, r.skipped.map((s) => h('li', { text: `${s.file}: ${s.reason}${s.source ? ` (${s.source})` : ''}` }))) : null,
        r.backup ? backupLine(`deleted/${r.backup}/`) : null);
    } catch (e) {
      notice(e.message, 'error');
    }
  }

  async function remove() {
    if (!(await confirmAction({ titleKey: 'mt.delete', textKey: 'mt.delete_text', args: [title, file, String(page.source_file || page.source || '–')] }))) return;
    try {
      const r = await api('/api/wiki/delete', { json: { file } });
      onGone();
      const d = dialog('mt.deleted');
      fill(d.body, h('p', { i18n: 'mt.removed' }), h('ul', { class: 'removed' }, (r.removed || []).map((x) => h('li', { text: String(x) }))),
        r.backup ? backupLine(String(r.backup)) : h('p', { class: 'muted backup-none', i18n: 'mt.no_backup' }));
    } catch (e) {
      notice(e.message, 'error');
    }
  }

  bar.append(enrichButton(file, 'summaries', page.title));
  bar.prepend(h('button', { type: 'button', class: 'mini', i18n: 'mt.reanalyze', 'data-act': 'reanalyze', onclick: reanalyze }));
  bar.append(h('button', { type: 'button', class: 'mini danger', i18n: 'mt.delete', 'data-act': 'delete', onclick: remove }));
  bar.prepend(h('button', { type: 'button', class: 'mini', i18n: 'mt.edit', 'data-act': 'edit', onclick: edit }));
  return bar;
}
