// The machine and what fits on it, for the backends screen: the host panel (processor,
// memory, GPU, model disk, runtimes) from the full combined status, and the recommended
// models with their fit light for this machine and a one-click download. Each stays
// hidden while this server's answers lack it.
import { h, fill } from '../dom.js';
import { t } from '../i18n.js';
import { api, probe } from '../api.js';
import { errorLine, emptyLine, setBusy } from '../ui.js';

const gb = (v) => (typeof v === 'number' ? `${v} GB` : '–');
const text = (v) => (v === null || v === undefined || v === '' ? '–' : String(v));

// The rows of the host panel from the status record's `system` entry.
export function hostRows(sys) {
  const ram = sys.ram && typeof sys.ram === 'object' ? sys.ram : {};
  const disk = sys.models_disk && typeof sys.models_disk === 'object' ? sys.models_disk : {};
  const llama = sys.llama && typeof sys.llama === 'object' ? sys.llama : {};
  const rt = sys.gpu_runtime && typeof sys.gpu_runtime === 'object' ? sys.gpu_runtime : {};
  const stats = sys.gpu_stats && typeof sys.gpu_stats === 'object' ? sys.gpu_stats : null;
  const gpus = Array.isArray(sys.gpu) ? sys.gpu : [];
  const join = (parts) => parts.filter((x) => x !== null && x !== undefined && x !== '').map(String).join(' · ') || '–';
  return [
    ['hw.os', text(sys.os_generic || sys.os)],
    ['hw.cpu', join([sys.cpu, sys.cpu_cores ? t('hw.cores', sys.cpu_cores) : null])],
    ['hw.ram', join([ram.total_gb !== undefined ? t('hw.ram_of', gb(ram.total_gb), gb(ram.avail_gb)) : null,
                     ram.load_pct !== undefined ? t('hw.load', ram.load_pct) : null])],
    ['hw.gpu', gpus.length ? gpus.map((g) => join([g.name, typeof g.vram_gb === 'number' ? gb(g.vram_gb) : null])).join(' / ')
      : t('hw.no_gpu')],
    ['hw.gpu_use', stats ? join([
      typeof stats.dedicated_used_gb === 'number' ? t('hw.used_of', gb(stats.dedicated_used_gb), gb(stats.dedicated_total_gb)) : null,
      typeof stats.shared_used_gb === 'number' ? t('hw.shared', gb(stats.shared_used_gb), gb(stats.shared_total_gb)) : null,
      typeof stats.util_pct === 'number' ? t('hw.util', stats.util_pct) : null]) : '–'],
    ['hw.disk', join([disk.total_gb !== undefined ? t('hw.models_size', gb(disk.total_gb)) : null,
                      disk.disk_free_gb !== undefined ? t('hw.free_of', gb(disk.disk_free_gb), gb(disk.disk_total_gb)) : null])],
    ['hw.llama', join([llama.tag || llama.version, llama.backend_detail || llama.backend])],
    ['hw.gpu_runtime', join([rt.vendor, rt.runtime, rt.version, rt.driver])],
    ['hw.server', text(sys.server_runtime)],
  ];
}

export function hostPanel() {
  const body = h('dl', { class: 'kv host-info' });
  const refresh = h('button', { type: 'button', class: 'mini', i18n: 'common.refresh' });
  const el = h('div', { class: 'card host' }, h('div', { class: 'card-head' }, h('h2', { i18n: 'hw.title' }), refresh), body);
  el.hidden = true;
  let system = null;
  // The values are composed texts, so a language switch draws them again.
  const draw = () => { if (system) fill(body, hostRows(system).map(([k, v]) => [h('dt', { i18n: k }), h('dd', { text: v })])); };
  window.addEventListener('kb-lang', draw);
  async function load() {
    setBusy(refresh, true);
    try {
      const s = await api('/api/llm/status');
      system = s && s.system && typeof s.system === 'object' ? s.system : null;
      el.hidden = !system;
      draw();
    } catch (e) {
      fill(body, errorLine(e.message));
    } finally {
      setBusy(refresh, false);
    }
  }
  refresh.addEventListener('click', load);
  return { el, load };
}

// The fit light: a coloured dot with its word, and the numbers behind it as its title.
export function fitLight(row) {
  const fit = ['green', 'yellow', 'red'].includes(row.fit) ? row.fit : 'unknown';
  let why = '';
  if (row.basis === 'gpu') why = t('fit.why_gpu', gb(row.need_gb), gb(row.gpu_dedicated_gb), gb(row.gpu_total_gb));
  else if (row.basis === 'ram') why = t('fit.why_ram', gb(row.need_gb), gb(row.ram_total_gb));
  return h('span', { class: `fit fit-${fit}`, 'data-fit': fit, title: why || null },
    h('span', { class: 'fit-dot', 'aria-hidden': 'true' }), h('span', { i18n: `fit.${fit}` }));
}

// recommendedModels(download): the catalogue card; download(path, body) starts a download
// through the model store, which shows its progress.
export function recommendedModels(download) {
  const body = h('div');
  const el = h('div', { class: 'card recommended' }, h('h2', { i18n: 'rec.title' }), h('p', { class: 'muted small', i18n: 'rec.note' }), body);
  el.hidden = true;
  let probed = false;
  async function load() {
    if (!probed) {
      probed = true;
      el.hidden = !(await probe('/api/llm/recommended'));
    }
    if (el.hidden) return;
    try {
      last = await api('/api/llm/recommended');
    } catch (e) {
      fill(body, errorLine(e.message, load));
      return;
    }
    draw();
  }
  // The light's explanation is a composed text, so a language switch draws the rows again.
  let last = null;
  window.addEventListener('kb-lang', () => { if (last) draw(); });
  function draw() {
    const rows = Array.isArray(last.recommended) ? last.recommended : [];
    if (!rows.length) { fill(body, emptyLine('rec.none')); return; }
    fill(body, h('div', { class: 'table-wrap' }, h('table', { class: 'grid rec-list' },
      h('thead', {}, h('tr', {}, ['ms.name', 'ms.kind', 'ms.size', 'rec.need', 'rec.fit', 'acc.actions'].map((k) => h('th', { i18n: k })))),
      h('tbody', {}, rows.map((row) => {
        const pytorch = row.backend === 'pytorch';
        const name = String(row.name || row.local_file || row.file || row.repo_id || '');
        const btn = h('button', { type: 'button', class: 'mini primary', 'data-act': 'download', i18n: 'ms.download' });
        btn.addEventListener('click', async () => {
          setBusy(btn, true);
          const ok = await download(pytorch ? '/api/llm/download' : '/api/llm/gguf-download',
            pytorch ? { repo_id: String(row.repo_id || '') } : { repo_id: String(row.repo_id || ''), filename: String(row.file || '') });
          setBusy(btn, false);
          if (ok) load();
        });
        return h('tr', { 'data-model': String(row.local_file || name) },
          h('td', {}, h('div', { text: name }), row.repo_id ? h('div', { class: 'muted small', text: String(row.repo_id) }) : null,
            row.description ? h('div', { class: 'small', text: String(row.description) }) : null),
          h('td', { i18n: pytorch ? 'be.name_pytorch' : 'be.name_llamacpp' }),
          h('td', { class: 'num', text: gb(row.size_gb) }),
          h('td', { class: 'num', text: gb(row.need_gb) }),
          h('td', {}, fitLight(row)),
          h('td', {}, row.downloaded ? h('span', { class: 'chip small', 'data-state': 'downloaded', i18n: 'rec.downloaded' })
            : row.downloading ? h('span', { class: 'chip small', 'data-state': 'downloading', i18n: 'ms.st_downloading' }) : btn));
      })))));
  }
  return { el, load };
}
