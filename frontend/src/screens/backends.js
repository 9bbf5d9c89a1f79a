// Backends for administrators: one card per backend from the combined status, with its
// state (stopped, loading with its percentage, ready, external, failed with the reason),
// the model it serves and its roles; start, stop, switch and the saved launch settings of
// the local servers; which backends are enabled; the host panel and the recommended
// models. The status is polled while the screen is open, faster while loading.
import { h, clear, fill } from '../dom.js';
import { t, lang } from '../i18n.js';
import { api } from '../api.js';
import { registerScreen } from '../router.js';
import { errorLine, notice, progressBar, setBusy, spinner, reasonLine } from '../ui.js';
import { modelStore } from './models.js';
import { hostPanel, recommendedModels } from './host.js';

export function backendsScreen() {
  registerScreen({ id: 'backends', nav: 'nav.backends', role: 'admin', probe: '/api/llm/status?light=1', create });
}

// The load phases the managers report, as dictionary keys.
const PHASES = { '啟動中': 'be.phase_starting', '準備中': 'be.phase_starting', '檢查記憶體': 'be.phase_memory',
                 '載入權重': 'be.phase_weights', '即將就緒': 'be.phase_almost' };

// One state word for a backend record.
export function backendState(s) {
  if (!s) return 'stopped';
  if (s.loading) return 'loading';
  if (s.backend === 'cloud') return s.has_key ? 'ready' : 'unset';
  // Healthy without a child of ours: somebody else's server answers on the address.
  if (s.external || (s.healthy && !s.managed)) return 'external';
  if (s.healthy) return 'ready';
  if (s.error) return 'failed';
  return 'stopped';
}

function errorText(s) {
  if (!s || !s.error) return '';
  return String(lang() === 'zh' ? s.error : (s.error_en || s.error));
}

function roleChips(s) {
  const chips = [];
  if (s.use_for_build) chips.push(h('span', { class: 'chip', i18n: 'be.role_build' }));
  if (s.use_for_chat) chips.push(h('span', { class: 'chip', i18n: 'be.role_chat' }));
  if (!chips.length) chips.push(h('span', { class: 'chip small', i18n: 'be.role_none' }));
  return chips;
}

function stateLine(s) {
  const state = backendState(s);
  const parts = [h('span', { class: `state state-${state}`, 'data-state': state, i18n: `be.state_${state}` })];
  if (state === 'loading') {
    const pct = s.loading && typeof s.loading.percent === 'number' ? s.loading.percent : null;
    const phase = s.loading && PHASES[s.loading.phase];
    parts.unshift(spinner());
    if (phase) parts.push(h('span', { class: 'muted', i18n: phase }));
    if (pct !== null) {
      const bar = progressBar(pct / 100, 'be.progress');
      parts.push(bar.el, h('span', { class: 'num', text: `${pct}%` }));
    }
  }
  // Not switched on for the one-click start; a server that answers is in use all the same.
  if (s.enabled === false && !['ready', 'external'].includes(state)) parts.push(h('span', { class: 'chip small', i18n: 'be.disabled' }));
  return h('div', { class: 'row state-line' }, parts);
}

// A label and its control kept on one line, so a wrapping row never parts them.
function field(id, key, input) {
  return h('span', { class: 'field' }, h('label', { for: id, i18n: key }), input);
}

function create() {
  const el = h('section', { class: 'backends' });
  const cards = h('div', { class: 'backend-cards' });
  const rolesBox = h('div', { class: 'card roles' });
  let status = null;
  let timer = null;
  let visible = false;
  let cloudProbed = false;
  const pending = new Set();  // backends with a start or switch under way
  const cardEls = {};

  async function poll() {
    clearTimeout(timer);
    try {
      status = await api('/api/llm/status?light=1');
      render();
    } catch (e) {
      fill(cards, errorLine(e.message, poll));
    }
    if (!visible) return;
    const busy = pending.size || (status && ['llamacpp', 'pytorch'].some((k) => status[k] && status[k].loading));
    timer = setTimeout(poll, busy ? 700 : 4000);
  }

  const up = (k) => !!(status && status[k] && (k === 'cloud' ? status[k].has_key : status[k].healthy));
  // The backend that answers the chat in place of its own, or null while its own answers.
  function chatAnswerer() {
    const own = status && status.roles ? status.roles.chat : null;
    return up(own) ? null : ['pytorch', 'llamacpp', 'cloud'].find(up) || null;
  }

  function render() {
    if (!status) return;
    if (!cards.firstChild || !cardEls.llamacpp) {
      clear(cards);
      cardEls.llamacpp = llamaCard();
      cardEls.pytorch = pytorchCard();
      cardEls.cloud = cloudCard();
      cards.append(cardEls.llamacpp.el, cardEls.pytorch.el, cardEls.cloud.el);
    }
    for (const k of ['llamacpp', 'pytorch', 'cloud']) cardEls[k].update(status[k] || {});
    const roles = status.roles || {};
    const name = (b) => (b ? t(`be.name_${b}`) : '–');
    // The chat tries its own backend first, then PyTorch, llama.cpp and the cloud: when its
    // own does not answer, the one that does is what the chat really uses, and that is what
    // the grid names; the backend set for it is a note, since it takes over once it runs.
    const chatNow = chatAnswerer();
    fill(rolesBox, h('h2', { i18n: 'be.roles' }),
      h('dl', { class: 'stats' },
        h('div', { class: 'stat' }, h('dt', { i18n: 'be.role_build' }), h('dd', { 'data-role': 'build', text: name(roles.build) })),
        h('div', { class: 'stat' }, h('dt', { i18n: 'be.role_chat' }), h('dd', { 'data-role': 'chat', text: name(chatNow || roles.chat) }),
          chatNow ? h('div', { class: 'muted small', 'data-role-now': 'chat', i18n: 'be.role_set', i18nArgs: [name(roles.chat)] }) : null)),
      assign, enabledBox());
    renderAssign();
  }

  // Which backends are switched on (only those offer the one-click start).
  function enabledBox() {
    if (!status) return null;
    return h('div', { class: 'enabled-backends' }, h('span', { class: 'small-title', i18n: 'be.enabled' }),
      ['llamacpp', 'pytorch', 'cloud'].map((k) => {
        const box = h('input', { type: 'checkbox', id: `enable-${k}`, checked: !!(status[k] && status[k].enabled) });
        box.addEventListener('change', async () => {
          try {
            await api('/api/llm/enable', { json: { backend: k, enabled: box.checked } });
            notice(t('be.saved'));
            poll();
          } catch (e) {
            box.checked = !box.checked;
            notice(e.message, 'error');
          }
        });
        return h('span', { class: 'check' }, box, h('label', { for: box.id, i18n: `be.name_${k}` }));
      }));
  }

  // The card frame: head with name and state, body that the kind fills.
  function frame(kind) {
    const state = h('div');
    const info = h('dl', { class: 'kv' });
    const err = h('p', { class: 'error-text', role: 'alert' });
    const controls = h('div', { class: 'controls' });
    const el = h('article', { class: 'card backend', 'data-backend': kind },
      h('div', { class: 'card-head' }, h('h2', { i18n: `be.name_${kind}` }), state), info, err, controls);
    const setInfo = (rows) => fill(info, rows.filter((r) => r[1] !== undefined).map(([k, v]) => [h('dt', { i18n: k }), h('dd', { text: v })]));
    return { el, state, info, err, controls, setInfo };
  }

  // Starts or switches without waiting on the answer in the UI: the poll shows the load.
  async function launch(kind, path, body, button) {
    pending.add(kind);
    setBusy(button, true);
    poll();
    try {
      await api(path, { json: body });
      notice(t('be.started', t(`be.name_${kind}`)));
    } catch (e) {
      notice(e.message, 'error');
    } finally {
      pending.delete(kind);
      setBusy(button, false);
      poll();
    }
  }

  async function post(path, body, doneKey, button) {
    if (button) setBusy(button, true);
    try {
      const answer = await api(path, { json: body });
      // A stop says what it did ("nothing was running" is not "stopped").
      if (answer && typeof answer.message === 'string' && answer.message) notice(answer.message);
      else if (doneKey) notice(t(doneKey));
    } catch (e) {
      notice(e.message, 'error');
    } finally {
      if (button) setBusy(button, false);
      poll();
    }
  }

  // Why a local backend's Stop is off: nothing of ours runs there (somebody else's server
  // is never stopped from here).
  function stopReason(s, st) {
    if (s.managed || st === 'loading') return null;
    return st === 'external' ? externalKey(s) : 'be.why_not_running';
  }
  // The outside server's reason, with its address when the status gives one.
  const externalKey = (s) => (s.url ? 'be.why_external' : 'be.why_external_here');

  function llamaCard() {
    const f = frame('llamacpp');
    const model = h('input', { id: 'llama-model', autocomplete: 'off', ph: 'be.gguf_ph', list: 'llama-models' });
    const ctxSize = h('input', { id: 'llama-ctx', type: 'number', min: '0', step: '256' });
    // A layer count, or the server's own words for it ("auto", "all").
    const ngl = h('input', { id: 'llama-ngl', autocomplete: 'off', list: 'llama-ngl-words', inputmode: 'numeric' });
    const nglWords = h('datalist', { id: 'llama-ngl-words' }, h('option', { value: 'auto' }), h('option', { value: 'all' }));
    const nglValue = () => {
      const v = ngl.value.trim().toLowerCase();
      if (v === 'auto' || v === 'all') return v;
      return v === '' ? 99 : Number(v) || 0;
    };
    const jinja = h('input', { type: 'checkbox', id: 'llama-jinja' });
    const start = h('button', { type: 'button', class: 'primary', i18n: 'be.start', 'data-act': 'start' });
    const stop = h('button', { type: 'button', i18n: 'be.stop', 'data-act': 'stop' });
    const save = h('button', { type: 'button', i18n: 'be.save', 'data-act': 'save' });
    let filled = false;
    const body = () => ({ model: model.value.trim(), ctx: Number(ctxSize.value) || 0, ngl: nglValue(),
                          jinja: jinja.checked });
    start.addEventListener('click', () => {
      if (!model.value.trim()) { model.focus(); notice(t('be.need_model'), 'error'); return; }
      launch('llamacpp', '/api/llm/llamacpp/start', body(), start);
    });
    stop.addEventListener('click', () => post('/api/llm/llamacpp/stop', {}, 'be.stopped', stop));
    save.addEventListener('click', () => post('/api/llm/llamacpp/save', body(), 'be.saved', save));
    const why = reasonLine();
    f.controls.append(h('div', { class: 'form-row' }, field(model.id, 'be.model', model), field(ctxSize.id, 'be.ctx', ctxSize),
      field(ngl.id, 'be.ngl', ngl), nglWords, h('span', { class: 'check' }, jinja, h('label', { for: jinja.id, i18n: 'be.jinja' }))),
      h('div', { class: 'row' }, start, stop, save), why.el);
    return {
      el: f.el,
      update(s) {
        fill(f.state, stateLine(s));
        f.setInfo([['be.serving', s.current_model || '–'], ['be.saved_model', s.saved_model || '–'], ['be.url', s.url || '–']]);
        f.info.append(h('dt', { i18n: 'be.roles_of' }), h('dd', {}, roleChips(s)));
        f.err.textContent = backendState(s) === 'failed' ? errorText(s) : '';
        // Only a start of our own needs the executable; a server already answering does not.
        if (!s.has_bin && !['ready', 'external'].includes(backendState(s))) f.err.textContent = t('be.no_bin');
        if (!filled) {
          filled = true;
          const p = s.params || {};
          model.value = s.saved_model || '';
          ctxSize.value = p.ctx ? String(p.ctx) : '';
          ngl.value = p.ngl !== undefined ? String(p.ngl) : '99';
          jinja.checked = p.jinja !== false;
        }
        const st = backendState(s);
        const busy = pending.has('llamacpp') || st === 'loading';
        why.set(start, busy ? 'be.why_loading' : st === 'external' ? externalKey(s) : null, s.url);
        why.set(stop, stopReason(s, st), s.url);
      },
    };
  }

  function pytorchCard() {
    const f = frame('pytorch');
    const model = h('input', { id: 'pt-model', autocomplete: 'off', ph: 'be.pt_ph', list: 'pt-models' });
    const quant = h('select', { id: 'pt-quant' }, ['4bit', '8bit', 'bf16'].map((q) => h('option', { value: q, text: q })));
    const idle = h('input', { id: 'pt-idle', type: 'number', min: '0', step: '60' });
    const sw = h('button', { type: 'button', class: 'primary', i18n: 'be.switch', 'data-act': 'switch' });
    const stop = h('button', { type: 'button', i18n: 'be.stop', 'data-act': 'stop' });
    const save = h('button', { type: 'button', i18n: 'be.save', 'data-act': 'save' });
    const saveIdle = h('button', { type: 'button', class: 'mini', i18n: 'be.save_idle' });
    let filled = false;
    sw.addEventListener('click', () => {
      if (!model.value.trim()) { model.focus(); notice(t('be.need_model'), 'error'); return; }
      launch('pytorch', '/api/llm/switch', { model: model.value.trim(), quant: quant.value }, sw);
    });
    stop.addEventListener('click', () => post('/api/llm/stop', {}, 'be.stopped', stop));
    save.addEventListener('click', () => post('/api/llm/pytorch/save', { model: model.value.trim(), quant: quant.value }, 'be.saved', save));
    saveIdle.addEventListener('click', () => post('/api/llm/config', { idle_unload_sec: Number(idle.value) || 0 }, 'be.saved', saveIdle));
    const why = reasonLine();
    const note = h('p', { class: 'muted small pt-note' });
    f.err.after(note);
    f.controls.append(h('div', { class: 'form-row' }, field(model.id, 'be.model', model), field(quant.id, 'be.quant', quant)),
      h('div', { class: 'row' }, sw, stop, save), why.el,
      h('div', { class: 'form-row' }, field(idle.id, 'be.idle', idle), saveIdle));
    return {
      el: f.el,
      update(s) {
        fill(f.state, stateLine(s));
        f.setInfo([['be.serving', s.current_model ? `${s.current_model} (${s.current_quant || ''})` : '–'],
                   ['be.saved_model', s.saved_model || '–'],
                   ['be.gpu', s.gpu_memory_gb === null || s.gpu_memory_gb === undefined ? '–' : `${s.gpu_memory_gb} GB`]]);
        f.info.append(h('dt', { i18n: 'be.roles_of' }), h('dd', {}, roleChips(s)));
        f.err.textContent = backendState(s) === 'failed' ? errorText(s) : '';
        // Without a PyTorch runtime, the usual one-server setup: nothing is wrong while another
        // backend answers in its place, and the card says so plainly; only when none does is
        // it an error.
        note.textContent = '';
        if (s.available === false) {
          const other = status.roles && status.roles.build === 'pytorch' ? null : chatAnswerer();
          if (['ready', 'external'].includes(backendState(s))) note.textContent = t('be.pt_answering');
          else if (other) note.textContent = t('be.pt_not_needed', t(`be.name_${other}`));
          else f.err.textContent = t('be.pt_unavailable');
        }
        if (!filled) {
          filled = true;
          model.value = s.saved_model || '';
          quant.value = s.saved_quant || '4bit';
          idle.value = String(s.idle_unload_sec || 0);
        }
        const st = backendState(s);
        const busy = pending.has('pytorch') || st === 'loading';
        why.set(sw, busy ? 'be.why_loading' : s.available === false ? 'be.why_no_pytorch' : null);
        why.set(stop, stopReason(s, st), s.url);
      },
    };
  }

  // The cloud settings (the key write-only) with the test call; shown once the server
  // answers their route.
  const cloudForm = h('form', { class: 'form cloud-settings' });
  cloudForm.hidden = true;
  async function loadCloud() {
    let c;
    try {
      c = await api('/api/llm/cloud-config');
    } catch (e) {
      cloudForm.hidden = true;
      return;
    }
    cloudForm.hidden = false;
    const base = h('input', { id: 'cloud-url', type: 'url', value: String(c.base_url || '') });
    const model = h('input', { id: 'cloud-model', value: String(c.model || '') });
    const key = h('input', { id: 'cloud-key', type: 'password', autocomplete: 'new-password', ph: c.has_key ? 'wp.key_set' : 'wp.key_unset' });
    const clearKey = h('input', { type: 'checkbox', id: 'cloud-key-clear' });
    const result = h('p', { class: 'cloud-test', role: 'status' });
    const test = h('button', { type: 'button', i18n: 'be.cloud_test' });
    const body = () => Object.assign({ base_url: base.value.trim(), model: model.value.trim() },
      key.value ? { api_key: key.value } : {}, clearKey.checked ? { clear_key: true } : {});
    test.addEventListener('click', async () => {
      setBusy(test, true);
      try {
        const r = await api('/api/llm/cloud-test', { json: body() });
        result.textContent = r.ok ? t('be.cloud_ok', String(r.reply || '')) : String(r.error || '');
      } catch (e) {
        result.textContent = e.data && e.data.error ? String(e.data.error) : e.message;
      } finally {
        setBusy(test, false);
      }
    });
    fill(cloudForm, h('label', { for: base.id, i18n: 'be.url' }), base, h('label', { for: model.id, i18n: 'be.model' }), model,
      h('label', { for: key.id, i18n: 'wp.key' }), key,
      c.has_key ? h('span', { class: 'check' }, clearKey, h('label', { for: clearKey.id, i18n: 'wp.key_clear' })) : null,
      h('div', { class: 'row' }, h('button', { type: 'submit', class: 'primary', i18n: 'common.save' }), test), result);
    cloudForm.onsubmit = async (e) => {
      e.preventDefault();
      await post('/api/llm/cloud-config', body(), 'be.saved');
      loadCloud();
    };
  }

  // Role assignment; offered with the cloud settings, whose routes come together.
  const assign = h('div', { class: 'form-row role-assign' });
  function renderAssign() {
    assign.hidden = cloudForm.hidden;
    if (assign.hidden || !status) return;
    const roles = status.roles || {};
    fill(assign, ['build', 'chat'].map((role) => {
      const sel = h('select', { id: `assign-${role}` }, ['llamacpp', 'pytorch', 'cloud'].map((b) => h('option', { value: b, i18n: `be.name_${b}` })));
      sel.value = roles[role] || '';
      sel.addEventListener('change', () => post('/api/llm/assign', { role, backend: sel.value }, 'be.saved'));
      return [h('label', { for: sel.id, i18n: `be.role_${role}` }), sel];
    }));
  }

  function cloudCard() {
    const f = frame('cloud');
    f.controls.appendChild(cloudForm);
    return {
      el: f.el,
      update(s) {
        fill(f.state, stateLine(s));
        f.setInfo([['be.model', s.model || '–'], ['be.url', s.url || '–'], ['be.key', t(s.has_key ? 'be.key_set' : 'be.key_unset')]]);
        f.info.append(h('dt', { i18n: 'be.roles_of' }), h('dd', {}, roleChips(s)));
      },
    };
  }

  // The local models offered as choices in the two model fields.
  const lists = { llamacpp: h('datalist', { id: 'llama-models' }), pytorch: h('datalist', { id: 'pt-models' }) };
  // A change of the local models (a download done, a delete) also changes what the
  // recommendations show as downloaded.
  let recommended = null;
  const store = modelStore((rows) => {
    for (const k of Object.keys(lists)) fill(lists[k], rows.filter((r) => r.backend === k).map((r) => h('option', { value: r.file })));
    if (recommended) recommended.load();
  });
  const host = hostPanel();
  recommended = recommendedModels((path, body) => store.download(path, body));
  el.append(h('h1', { i18n: 'nav.backends' }), cards, rolesBox, host.el, recommended.el, store.el, lists.llamacpp, lists.pytorch);
  window.addEventListener('kb-lang', render);
  return {
    el,
    show() {
      visible = true;
      poll();
      store.show();
      if (!cloudProbed) {
        cloudProbed = true;
        loadCloud().then(renderAssign);
      }
      host.load();
    },
    hide() { visible = false; clearTimeout(timer); store.hide(); },
  };
}
