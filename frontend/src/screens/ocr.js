// OCR for administrators: the model choice with each model's availability and the reason of
// a fall-back; the test on an uploaded sample file with every chosen model side by side
// (recognised text, time, counts) and the accuracy against a pasted correct text.
import { h, fill } from '../dom.js';
import { t } from '../i18n.js';
import { api } from '../api.js';
import { registerScreen } from '../router.js';
import { errorLine, notice, setBusy, emptyLine, spinner } from '../ui.js';

export function ocrScreen() {
  registerScreen({ id: 'ocr', nav: 'nav.ocr', role: 'admin', probe: '/api/ocr-model', create });
}

function pageText(result) {
  return (Array.isArray(result.pages) ? result.pages : []).map((p) => String(p.text || '')).join('\n\n');
}

function create() {
  const el = h('section', { class: 'ocr' });
  const modelBox = h('div', { class: 'card' });
  const results = h('div', { class: 'cols ocr-results' });
  let model = null;

  async function loadModel() {
    try {
      model = await api('/api/ocr-model');
    } catch (e) {
      fill(modelBox, errorLine(e.message, loadModel));
      return;
    }
    renderModel();
  }

  function renderModel() {
    if (!model) return;
    const choices = Array.isArray(model.choices) ? model.choices : [];
    fill(modelBox, h('h2', { i18n: 'ocr.model' }),
      // What the choice does and what reads the pages, in the screen's language.
      model.effect ? h('p', { class: 'muted ocr-effect', text: String(model.effect) }) : null,
      h('ul', { class: 'checks ocr-choices' }, choices.map((c) => {
        const radio = h('input', { type: 'radio', name: 'ocr-model', id: `ocr-m-${c.id}`, value: String(c.id),
                                   checked: c.id === model.requested || (!model.requested && c.id === model.model_type) });
        radio.addEventListener('change', () => save(String(c.id)));
        return h('li', { 'data-model': String(c.id) }, radio,
          h('label', { for: radio.id }, h('strong', { text: String(c.label || c.id) }), ' ',
            h('span', { class: 'muted', text: String(c.detail || '') })),
          h('span', { class: c.available ? 'chip small yes' : 'chip small no', i18n: c.available ? 'ocr.available' : 'ocr.unavailable' }));
      })),
      h('p', {}, h('span', { i18n: 'ocr.in_use' }), ' ', h('strong', { 'data-in-use': '1', text: modelLabel(model.model_type || '') })),
      model.fell_back ? h('p', { class: 'error-text', role: 'alert', text: String(model.reason || '') }) : null);
  }

  async function save(id) {
    try {
      const r = await api('/api/ocr-model', { json: { model_type: id } });
      model = Object.assign(model || {}, r);
      notice(t('ocr.saved'));
    } catch (e) {
      notice(e.message, 'error');
    }
    loadModel();
  }

  // The sample test: one run per chosen model, in turn, each shown when it is done.
  const file = h('input', { type: 'file', id: 'ocr-file', accept: '.pdf,.png,.jpg,.jpeg,.tif,.tiff,.bmp,.webp' });
  const dpi = h('input', { type: 'number', id: 'ocr-dpi', min: '72', max: '400', value: '200' });
  const truth = h('textarea', { id: 'ocr-truth', rows: '4' });
  const run = h('button', { type: 'button', class: 'primary', i18n: 'ocr.run' });
  const which = h('div', { class: 'row ocr-which' });
  let runs = [];

  function chosenModels() {
    const boxes = which.querySelectorAll('input[type=checkbox]');
    return [...boxes].filter((b) => b.checked).map((b) => b.value);
  }

  function renderWhich() {
    const choices = model && Array.isArray(model.choices) ? model.choices : [];
    const before = new Set(chosenModels());
    fill(which, h('span', { class: 'muted', i18n: 'ocr.compare_models' }), choices.map((c) => {
      const box = h('input', { type: 'checkbox', id: `ocr-run-${c.id}`, value: String(c.id),
                               checked: c.available && (before.size ? before.has(c.id) : c.id === model.model_type), disabled: !c.available });
      // A model set that is not installed cannot be run; its label says so.
      const why = c.available ? null : h('span', { class: 'muted small', id: `ocr-why-${c.id}`, i18n: 'ocr.unavailable' });
      if (why) box.setAttribute('aria-describedby', why.id);
      return h('span', { class: 'check' }, box, h('label', { for: box.id, text: String(c.label || c.id) }), why);
    }));
  }

  async function compareOne(r, box) {
    if (!truth.value.trim() || r.error) return;
    try {
      // Asked once per run; a redraw shows the same answer.
      if (!r.compared) r.compared = api('/api/ocr-compare', { json: { recognised: pageText(r.result), truth: truth.value } });
      const c = await r.compared;
      // Element.append writes a null as the text "null": only elements go in.
      if (c.ok) box.append(...[h('p', { class: 'accuracy' }, h('span', { i18n: 'ocr.accuracy' }), ' ', h('strong', { text: `${c.accuracy}%` })),
        Array.isArray(c.diffs) && c.diffs.length ? h('ul', { class: 'small' }, c.diffs.slice(0, 20).map((d) =>
          h('li', { text: `${d.kind}: «${d.truth || ''}» → «${d.got || ''}»` }))) : null].filter(Boolean));
      else box.append(h('p', { class: 'muted', text: String(c.reason || '') }));
    } catch (e) {
      box.append(errorLine(e.message));
    }
  }

  function modelLabel(id) {
    const c = model && (model.choices || []).find((x) => x.id === id);
    return String(c ? c.label : id);
  }

  function renderRuns() {
    fill(results, runs.map((r) => {
      const box = h('article', { class: 'card ocr-run', 'data-model': r.model });
      box.append(h('h3', { text: modelLabel(r.model) }));
      if (r.busy) box.append(spinner());
      else if (r.error) box.append(errorLine(r.error));
      else {
        const x = r.result;
        box.append(...[h('dl', { class: 'stats' },
          [['ocr.seconds', `${x.seconds}s`],
           ['ocr.chars', String(x.chars)], ['ocr.lines', String(x.lines)], ['ocr.low_conf', String(x.low_conf)],
           ['ocr.pages', `${(x.pages || []).length}/${x.total_pages}`]]
            .map(([k, v]) => h('div', { class: 'stat' }, h('dt', { i18n: k }), h('dd', { text: v })))),
          x.truncated ? h('p', { class: 'muted', i18n: 'ocr.truncated' }) : null,
          x.text_layer && x.text_layer.has_text ? h('p', { class: 'muted', i18n: 'ocr.has_text_layer' }) : null,
          h('pre', { class: 'raw ocr-text', text: pageText(x) })].filter(Boolean));
        compareOne(r, box);
      }
      return box;
    }));
  }

  run.addEventListener('click', async () => {
    const f = file.files && file.files[0];
    if (!f) { notice(t('ocr.need_file'), 'error'); return; }
    const models = chosenModels();
    if (!models.length) { notice(t('ocr.need_model'), 'error'); return; }
    runs = models.map((m) => ({ model: m, busy: true }));
    renderRuns();
    setBusy(run, true);
    for (const r of runs) {
      const form = new FormData();
      form.append('file', f, f.name);
      form.append('model', r.model);
      form.append('dpi', dpi.value || '200');
      try {
        r.result = await api('/api/ocr-test', { method: 'POST', body: form });
      } catch (e) {
        r.error = e.message;
      }
      r.busy = false;
      renderRuns();
    }
    setBusy(run, false);
  });

  el.append(h('h1', { i18n: 'nav.ocr' }), modelBox,
    h('div', { class: 'card form' }, h('h2', { i18n: 'ocr.test' }), h('p', { class: 'muted small', i18n: 'ocr.test_note' }),
      h('div', { class: 'form-row' }, h('label', { for: file.id, i18n: 'ocr.file' }), file,
        h('label', { for: dpi.id, i18n: 'ocr.dpi' }), dpi),
      which,
      h('label', { for: truth.id, i18n: 'ocr.truth' }), truth,
      h('div', { class: 'row' }, run)),
    results);
  window.addEventListener('kb-lang', () => { loadModel().then(() => { renderWhich(); renderRuns(); }); });
  return {
    el,
    async show() {
      if (!model) fill(modelBox, emptyLine('common.loading'));
      await loadModel();
      renderWhich();
    },
  };
}
