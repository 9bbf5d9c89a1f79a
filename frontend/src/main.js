// The shell: who is signed in, which screens this server has, the header with logo,
// account, language switch and sign-out, and the hash routing between screens.
import { h, clear, translate } from './dom.js';
import { t, lang, setLang } from './i18n.js';
import { api, probe, request, ApiError } from './api.js';
import { allScreens, parseHash, go } from './router.js';
import { notice, watchWideTables } from './ui.js';
import { navMenu } from './nav.js';
import { passwordDialog } from './password.js';
import { openSource } from './preview.js';
import { loadDocTypeNames } from './doctype_names.js';
import { chatScreen } from './screens/chat.js';
import { wikiScreen } from './screens/wiki.js';
import { structureScreen, compareScreen } from './screens/structure.js';
import { ingestScreen } from './screens/ingest.js';
import { stagingScreen } from './screens/staging.js';
import { metricsScreen } from './screens/metrics.js';
import { accountsScreen } from './screens/accounts.js';
import { backendsScreen } from './screens/backends.js';
import { reportsScreen } from './screens/reports.js';
import { ocrScreen } from './screens/ocr.js';
import { webSearchScreen } from './screens/websearch.js';
import { activityScreens } from './screens/activity.js';
import { docTypesScreen } from './screens/doctypes.js';
import { maintScreen } from './screens/maint.js';
import { healthScreen } from './screens/health.js';

chatScreen();
wikiScreen();
structureScreen();
compareScreen();
ingestScreen();
stagingScreen();
metricsScreen();
accountsScreen();
docTypesScreen();
backendsScreen();
reportsScreen();
maintScreen();
healthScreen();
ocrScreen();
webSearchScreen();
activityScreens();

// The account record. A server without sign-in routes (404) is run by its local
// administrator with sign-in off.
async function whoAmI() {
  try {
    const me = await api('/api/auth/me');
    return Object.assign({ username: '', role: 'user', grants: null, default_password: false, auth: true }, me);
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) {
      return { username: 'local', role: 'admin', grants: null, default_password: false, auth: false };
    }
    throw e;
  }
}

function logo() {
  const img = h('img', { src: '/logo.png', alt: '', class: 'logo', width: '28', height: '28' });
  const pic = h('picture', {}, h('source', { srcset: '/logo.png?variant=light', media: '(prefers-color-scheme: dark)' }), img);
  img.addEventListener('error', () => { pic.hidden = true; });
  return pic;
}

async function signOut() {
  try { await request('/api/auth/logout', { method: 'POST', allow401: true }); } catch (e) { /* leave anyway */ }
  location.href = '/login';
}

async function boot() {
  const root = document.getElementById('app');
  setLang(lang());
  let me;
  try {
    me = await whoAmI();
  } catch (e) {
    if (e.status === 401) return;
    me = { username: '', role: 'user', grants: null, default_password: false, auth: true };
    notice(e.message, 'error');
  }
  const isAdmin = me.role === 'admin';
  await loadDocTypeNames();
  const screens = allScreens().filter((s) => isAdmin || s.role !== 'admin');
  const found = await Promise.all(screens.map((s) => (typeof s.probe === 'function' ? s.probe()
    : s.probe ? probe(s.probe) : Promise.resolve(true))));
  const available = new Map(screens.filter((_, i) => found[i]).map((s) => [s.id, s]));

  const ctx = {
    me, isAdmin,
    has: (id) => available.has(id),
    go,
    openSource: (file) => openSource(file),
  };

  const nav = navMenu([...available.values()].filter((s) => s.menu));
  const langSwitch = h('div', { class: 'lang-switch', role: 'group', label: 'lang.label' },
    h('button', { type: 'button', 'data-lang': 'zh', text: '中文', lang: 'zh-Hant', onclick: () => setLang('zh') }),
    h('button', { type: 'button', 'data-lang': 'en', text: 'English', lang: 'en', onclick: () => setLang('en') }));
  const account = h('div', { class: 'account' },
    h('span', { class: 'who', title: me.username }, me.username || '–'),
    h('span', { class: 'role-tag', i18n: isAdmin ? 'role.admin' : 'role.user' }),
    me.auth && me.username !== 'local'
      ? h('button', { type: 'button', class: 'mini', i18n: 'shell.signout', onclick: signOut }) : null);
  const header = h('header', { class: 'top' },
    h('a', { href: '#/chat', class: 'brand' }, logo(), h('span', { class: 'brand-name', i18n: 'app.title' })),
    nav.el, h('div', { class: 'top-right' }, account, langSwitch));
  const banner = me.default_password
    ? h('div', { id: 'pw-banner', class: 'banner', role: 'alert' }, h('span', { i18n: 'pw.banner' }),
      h('button', { type: 'button', class: 'mini', i18n: 'pw.change', onclick: passwordDialog }))
    : null;
  const main = h('main', { id: 'main', class: 'main' });
  clear(root).append(header, ...(banner ? [banner] : []), main);

  const mounted = new Map();
  let currentId = null;
  function route() {
    const r = parseHash(location.hash);
    let def = available.get(r.screen);
    if (!def) {
      def = available.get('chat') || [...available.values()][0];
      if (!def) {
        clear(main).appendChild(h('p', { class: 'muted', i18n: 'shell.nothing' }));
        return;
      }
      if (r.screen) { history.replaceState(null, '', `#/${def.id}`); }
    }
    if (currentId && currentId !== def.id) {
      const prev = mounted.get(currentId);
      prev.el.hidden = true;
      if (prev.hide) prev.hide();
    }
    let inst = mounted.get(def.id);
    if (!inst) {
      inst = def.create(ctx);
      inst.el.classList.add('screen');
      mounted.set(def.id, inst);
      main.appendChild(inst.el);
    }
    inst.el.hidden = false;
    currentId = def.id;
    nav.mark(def.id);
    if (inst.show) inst.show(r);
  }

  function markLang() {
    for (const b of langSwitch.querySelectorAll('button')) b.setAttribute('aria-pressed', String(b.dataset.lang === lang()));
    translate(document.body);
    document.title = t('app.title');
  }
  window.addEventListener('kb-lang', markLang);
  window.addEventListener('hashchange', route);
  markLang();
  route();
  watchWideTables(main);
}

boot();
