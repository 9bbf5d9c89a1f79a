// The model store of the backends screen: the local GGUF and PyTorch models with delete,
// downloads from the model hub (a repository's GGUF files, or a whole PyTorch model) with a
// progress bar, sizes, speed and time left, polled while one runs. Hidden while this
// server has no model-store routes.
import { h, fill, formatSeconds } from '../dom.js';
import { t } from '../i18n.js';
import { api, probe } from '../api.js';
import { errorLine, notice, progressBar, setBusy, confirmAction, emptyLine } from '../ui.js';

const gb = (v) => (v === null || v === undefined ? '–' : `${Number(v).toFixed(2)} GB`);

// Speed and time left from two readings of the download state.
export function downloadRate(prev, cur, seconds) {
  if (!prev || !cur || !(seconds > 0) || prev.downloaded_gb === null || cur.downloaded_gb === null) return null;
  const speed = (cur.downloaded_gb - prev.downloaded_gb) / seconds;  // GB per second
  if (!(speed > 0)) return { speed: 0, left: null };
  const left = cur.total_gb ? Math.max(0, (cur.total_gb - cur.downloaded_gb) / speed) : null;
  return { speed, left };
}

export function modelStore(onModels) {
  const el = h('div', { class: 'model-store' });
  el.hidden = true;
  const local = h('div', { class: 'card local-models' });
  const progress = h('div', { class: 'download-progress' });
  const files = h('div', { class: 'gguf-files' });
  let timer = null;
  let last = null;
  let visible = false;
  let probed = false;

  async function loadLocal() {
    let gguf = { models: [] };
    let pt = { models: [] };
    try {
      [gguf, pt] = await Promise.all([api('/api/llm/gguf-models'), api('/api/llm/models').catch(() => ({ models: [] }))]);
    } catch (e) {
      fill(local, errorLine(e.message, loadLocal));
      return;
    }
    const rows = [
      ...(gguf.models || []).map((m) => ({ backend: 'llamacpp', file: String(m.file || m), label: String(m.label || m.file || m), size: m.size_gb })),
      ...(pt.models || []).map((m) => ({ backend: 'pytorch', file: String(m.name || m.file || m), label: String(m.name || m.file || m), size: m.size_gb })),
    ];
    onModels(rows);
    fill(local, h('h2', { i18n: 'ms.local' }), rows.length ? h('div', { class: 'table-wrap' }, h('table', { class: 'grid' },
      h('thead', {}, h('tr', {}, ['ms.name', 'ms.kind', 'ms.size', 'acc.actions'].map((k) => h('th', { i18n: k })))),
      h('tbody', {}, rows.map((r) => h('tr', { 'data-model': r.file },
        h('td', { text: r.label }), h('td', { i18n: `be.name_${r.backend}` }), h('td', { class: 'num', text: r.size ? `${r.size} GB` : '–' }),
        h('td', {}, h('button', { type: 'button', class: 'mini danger', i18n: 'common.delete', onclick: () => remove(r) }))))))) : emptyLine('ms.none'));
  }

  async function remove(r) {
    if (!(await confirmAction({ titleKey: 'ms.delete_title', textKey: 'ms.delete_text', args: [r.file] }))) return;
    try {
      const res = await api('/api/llm/model-delete', { json: { backend: r.backend, file: r.file } });
      notice(t('ms.deleted', (res.deleted || [r.file]).join(', ')));
    } catch (e) {
      notice(e.message, 'error');
    }
    loadLocal();
  }

  async function poll() {
    clearTimeout(timer);
    let s;
    try {
      s = await api('/api/llm/download-status');
    } catch (e) {
      fill(progress, errorLine(e.message));
      return;
    }
    const now = Date.now();
    const rate = last && s.status === 'downloading' ? downloadRate(last.s, s, (now - last.at) / 1000) : null;
    if (!last || s.downloaded_gb !== last.s.downloaded_gb) last = { s, at: now, rate: rate || (last && last.rate) };
    const shown = last.rate;
    if (s.status === 'idle') fill(progress);
    else {
      const bar = progressBar(s.percent === null || s.percent === undefined ? 0 : s.percent / 100, 'ms.progress');
      fill(progress, h('div', { class: 'card', 'data-download': String(s.status) },
        h('div', { class: 'card-head' }, h('h2', { text: String(s.name || s.repo || '') }),
          h('span', { class: 'state', i18n: `ms.st_${s.status}` })),
        bar.el,
        h('p', { class: 'num' }, h('span', { class: 'pct', text: s.percent === null || s.percent === undefined ? '–' : `${s.percent}%` }), ' · ',
          `${gb(s.downloaded_gb)} / ${gb(s.total_gb)}`,
          shown && s.status === 'downloading' ? ` · ${(shown.speed * 1024).toFixed(1)} MB/s · ${t('ms.left')} ${formatSeconds(shown.left)}` : ''),
        s.error ? errorLine(String(s.error)) : null));
    }
    if (s.status === 'done' && last.reported !== s.name) { last.reported = s.name; loadLocal(); }
    if (visible && s.status === 'downloading') timer = setTimeout(poll, 1000);
  }

  const repo = h('input', { id: 'ms-repo', autocomplete: 'off', ph: 'ms.repo_ph' });
  const token = h('input', { id: 'ms-token', type: 'password', autocomplete: 'off' });
  const listBtn = h('button', { type: 'button', i18n: 'ms.list_gguf' });
  const ptBtn = h('button', { type: 'button', i18n: 'ms.download_pt' });
  const body = (extra) => Object.assign({ repo_id: repo.value.trim(), token: token.value.trim() }, extra || {});

  async function start(path, extra, button) {
    setBusy(button, true);
    try {
      await api(path, { json: body(extra) });
      last = null;
      poll();
    } catch (e) {
      notice(e.message, 'error');
    } finally {
      setBusy(button, false);
    }
  }

  listBtn.addEventListener('click', async () => {
    setBusy(listBtn, true);
    try {
      const r = await api('/api/llm/gguf-list', { json: body() });
      fill(files, h('ul', { class: 'checks' }, (r.files || []).map((f) => h('li', { 'data-file': String(f.file) },
        h('span', { class: 'grow', text: String(f.file) }), h('span', { class: 'muted', text: f.size_gb ? `${f.size_gb} GB` : '' }),
        h('button', { type: 'button', class: 'mini primary', i18n: 'ms.download', onclick: (e) => start('/api/llm/gguf-download', { filename: f.file }, e.currentTarget) })))));
    } catch (e) {
      fill(files, errorLine(e.message));
    } finally {
      setBusy(listBtn, false);
    }
  });
  ptBtn.addEventListener('click', () => start('/api/llm/download', {}, ptBtn));

  el.append(local, h('div', { class: 'card form' }, h('h2', { i18n: 'ms.hub' }),
    h('div', { class: 'form-row' }, h('label', { for: repo.id, i18n: 'ms.repo' }), repo,
      h('label', { for: token.id, i18n: 'ms.token' }), token),
    h('div', { class: 'row' }, listBtn, ptBtn), files), progress);

  return {
    el,
    // Starts a download chosen elsewhere (a recommended model) and follows its progress.
    async download(path, request) {
      try {
        await api(path, { json: request });
        last = null;
        poll();
        return true;
      } catch (e) {
        notice(e.message, 'error');
        return false;
      }
    },
    async show() {
      visible = true;
      if (!probed) { probed = true; el.hidden = !(await probe('/api/llm/gguf-models')); }
      if (el.hidden) return;
      loadLocal();
      poll();
    },
    hide() { visible = false; clearTimeout(timer); },
  };
}
