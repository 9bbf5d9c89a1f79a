// The web-search policy for administrators: on or off, the search service and its address,
// the key (write-only: the server only says whether one is set), confirmation, blocked
// sites and patterns, the query and result limits and the audit. A build marked as a
// preview refuses to switch it on; the screen says so.
import { h, fill } from '../dom.js';
import { t } from '../i18n.js';
import { api, ApiError } from '../api.js';
import { registerScreen } from '../router.js';
import { errorLine, notice, setBusy, emptyLine } from '../ui.js';

export function webSearchScreen() {
  registerScreen({ id: 'websearch', nav: 'nav.websearch', role: 'admin', probe: '/api/web-policy', create });
}

const lines = (v) => (Array.isArray(v) ? v.map(String).join('\n') : '');
const toList = (text) => text.split('\n').map((x) => x.trim()).filter(Boolean);

function create() {
  const el = h('section', { class: 'websearch' });
  const box = h('div');
  let policy = null;

  async function load() {
    fill(box, emptyLine('common.loading'));
    try {
      policy = await api('/api/web-policy');
    } catch (e) {
      fill(box, errorLine(e.message, load));
      return;
    }
    render();
  }

  function render() {
    const p = policy;
    const enabled = h('input', { type: 'checkbox', id: 'wp-enabled', checked: !!p.enabled });
    const backend = h('input', { id: 'wp-backend', value: String(p.backend || ''), autocomplete: 'off' });
    const endpoint = h('input', { id: 'wp-endpoint', type: 'url', value: String(p.endpoint || ''), autocomplete: 'off' });
    const key = h('input', { id: 'wp-key', type: 'password', autocomplete: 'new-password', ph: p.api_key ? 'wp.key_set' : 'wp.key_unset' });
    const clearKey = h('input', { type: 'checkbox', id: 'wp-key-clear' });
    const confirmEach = h('input', { type: 'checkbox', id: 'wp-confirm', checked: !!p.require_confirm });
    const audit = h('input', { type: 'checkbox', id: 'wp-audit', checked: !!p.audit });
    const blocklist = h('textarea', { id: 'wp-blocklist', rows: '3', value: lines(p.blocklist) });
    const patterns = h('textarea', { id: 'wp-patterns', rows: '3', value: lines(p.block_patterns) });
    const maxChars = h('input', { id: 'wp-max-chars', type: 'number', min: '1', value: String(p.max_query_chars ?? '') });
    const maxResults = h('input', { id: 'wp-max-results', type: 'number', min: '1', value: String(p.max_results ?? '') });
    const msg = h('p', { class: 'error-text', role: 'alert' });
    const save = h('button', { type: 'submit', class: 'primary', i18n: 'common.save' });
    // In the preview the switch stays as the server has it; the banner above says why.
    if (p.preview && !p.enabled) {
      enabled.disabled = true;
      enabled.setAttribute('aria-describedby', 'wp-preview-note');
    }
    const row = (input, key2) => h('span', { class: 'check' }, input, h('label', { for: input.id, i18n: key2 }));
    const form = h('form', { class: 'card form web-policy' },
      p.preview ? h('p', { class: 'banner', role: 'note', id: 'wp-preview-note', i18n: 'wp.preview' }) : null,
      row(enabled, 'wp.enabled'),
      h('label', { for: backend.id, i18n: 'wp.backend' }), backend,
      h('label', { for: endpoint.id, i18n: 'wp.endpoint' }), endpoint,
      h('label', { for: key.id, i18n: 'wp.key' }), key,
      h('p', { class: 'muted small', 'data-key-state': p.api_key ? 'set' : 'unset', i18n: p.api_key ? 'wp.key_set' : 'wp.key_unset' }),
      p.api_key ? row(clearKey, 'wp.key_clear') : null,
      row(confirmEach, 'wp.require_confirm'), row(audit, 'wp.audit'),
      h('label', { for: blocklist.id, i18n: 'wp.blocklist' }), blocklist,
      h('label', { for: patterns.id, i18n: 'wp.patterns' }), patterns,
      h('div', { class: 'form-row' }, h('label', { for: maxChars.id, i18n: 'wp.max_chars' }), maxChars,
        h('label', { for: maxResults.id, i18n: 'wp.max_results' }), maxResults),
      msg, h('div', { class: 'row' }, save));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      msg.textContent = '';
      const body = {
        enabled: enabled.checked, backend: backend.value.trim(), endpoint: endpoint.value.trim(),
        require_confirm: confirmEach.checked, audit: audit.checked,
        blocklist: toList(blocklist.value), block_patterns: toList(patterns.value),
      };
      if (maxChars.value) body.max_query_chars = Number(maxChars.value);
      if (maxResults.value) body.max_results = Number(maxResults.value);
      // The key goes only when one was typed or its removal asked; otherwise the stored one stays.
      if (key.value) body.api_key = key.value;
      else if (clearKey.checked) body.api_key = '';
      setBusy(save, true);
      try {
        const saved = await api('/api/web-policy', { json: body });
        policy = Object.assign({ preview: policy.preview }, saved);
        notice(t('wp.saved'));
        render();
      } catch (err) {
        msg.textContent = err instanceof ApiError && err.status === 403 ? `${err.message} ${t('wp.preview')}` : err.message;
      } finally {
        setBusy(save, false);
      }
    });
    fill(box, form);
  }

  el.append(h('h1', { i18n: 'nav.websearch' }), box);
  window.addEventListener('kb-lang', () => { if (policy) render(); });
  return { el, show: load };
}
