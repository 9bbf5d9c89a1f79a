// Screens and hash routes. A screen registers itself with the least role that sees it and
// the GET route whose 404 means this server does not have it; the shell builds the menu
// from what is left. Later screens register the same way.
const screens = [];

// { id, nav: dictionary key, role: 'user' | 'admin', probe: '/api/...' or a function giving
//   a promise of true or false, render(el, params, ctx), menu: true }
export function registerScreen(def) {
  screens.push(Object.assign({ menu: true, role: 'user' }, def));
}

export function allScreens() { return screens.slice(); }

export function parseHash(hash) {
  const raw = (hash || '').replace(/^#\/?/, '');
  const [pathPart, q = ''] = raw.split('?');
  const parts = pathPart.split('/').filter(Boolean);
  const params = Object.fromEntries(new URLSearchParams(q));
  return { screen: parts[0] || '', sub: parts.slice(1).join('/'), params };
}

export function go(hash) {
  if (location.hash === hash) window.dispatchEvent(new HashChangeEvent('hashchange'));
  else location.hash = hash;
}
