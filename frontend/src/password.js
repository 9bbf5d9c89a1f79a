// The own-password change: current password, the new one twice; a success ends the
// default-password banner.
import { h } from './dom.js';
import { t } from './i18n.js';
import { api } from './api.js';
import { dialog, notice } from './ui.js';

export function passwordDialog() {
  const d = dialog('pw.title');
  const cur = h('input', { type: 'password', id: 'pw-current', autocomplete: 'current-password', required: true });
  const next = h('input', { type: 'password', id: 'pw-new', autocomplete: 'new-password', required: true, minlength: '6' });
  const again = h('input', { type: 'password', id: 'pw-again', autocomplete: 'new-password', required: true });
  const msg = h('p', { class: 'error-text', role: 'alert' });
  const form = h('form', { class: 'form' },
    h('label', { for: 'pw-current', i18n: 'pw.current' }), cur,
    h('label', { for: 'pw-new', i18n: 'pw.new' }), next,
    h('label', { for: 'pw-again', i18n: 'pw.again' }), again, msg,
    h('div', { class: 'row' }, h('button', { type: 'submit', class: 'primary', i18n: 'pw.save' })));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    msg.textContent = '';
    if (next.value !== again.value) { msg.textContent = t('pw.mismatch'); return; }
    try {
      await api('/api/auth/password', { json: { current: cur.value, new: next.value } });
      d.close();
      notice(t('pw.done'));
      document.getElementById('pw-banner')?.remove();
    } catch (err) {
      // The server words these refusals in Chinese only; the page says them in its language.
      const key = { '新密碼至少 6 個字': 'pw.short', '新密碼不能和舊密碼相同': 'pw.same', '目前的密碼不正確': 'pw.wrong' }[err.message];
      msg.textContent = key ? t(key) : err.message;
    }
  });
  d.body.appendChild(form);
  cur.focus();
}
