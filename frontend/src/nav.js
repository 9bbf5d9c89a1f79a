// The menu: the screens everybody uses as links in one row, and the administration screens
// in two menus of their own (the knowledge base's upkeep, the system's settings), so the
// row fits a laptop's width in either language. Where the row is wider than the window
// (a phone), it scrolls sideways, and arrows at its ends show which way there is more.
import { h } from './dom.js';

const GROUPS = [
  { id: 'content', label: 'nav.group_content', screens: ['ingest', 'staging', 'doctypes', 'maint', 'health', 'metrics', 'reports'] },
  { id: 'system', label: 'nav.group_system', screens: ['accounts', 'backends', 'ocr', 'websearch', 'activity'] },
];

function link(s) {
  return h('a', { href: `#/${s.id}`, class: 'nav-link', 'data-screen': s.id, i18n: s.nav });
}

// navMenu(screens): { el, mark(screenId) } for the screens in menu order.
export function navMenu(screens) {
  const grouped = new Map();
  for (const g of GROUPS) for (const id of g.screens) grouped.set(id, g);
  // Everybody's screens first, then the menus that hold any of the screens here.
  const row = h('div', { class: 'nav-row' }, screens.filter((s) => !grouped.has(s.id)).map(link));
  const groups = [];
  for (const g of GROUPS) {
    const members = g.screens.map((id) => screens.find((x) => x.id === id)).filter(Boolean);
    if (!members.length) continue;
    const group = menuGroup(g, members);
    groups.push(group);
    row.appendChild(group.el);
  }
  const left = h('button', { type: 'button', class: 'nav-scroll', 'data-dir': 'left', label: 'nav.scroll_left', text: '‹', tabindex: '-1' });
  const right = h('button', { type: 'button', class: 'nav-scroll', 'data-dir': 'right', label: 'nav.scroll_right', text: '›', tabindex: '-1' });
  const el = h('nav', { class: 'nav', label: 'nav.label' }, left, row, right);

  // The arrows show only where the row has more to that side.
  const ends = () => {
    const more = row.scrollWidth - row.clientWidth > 1;
    left.hidden = !more || row.scrollLeft <= 1;
    right.hidden = !more || row.scrollLeft + row.clientWidth >= row.scrollWidth - 1;
    for (const g of groups) g.place();
  };
  const step = (dir) => row.scrollBy({ left: dir * Math.max(120, row.clientWidth * 0.6), behavior: 'smooth' });
  left.addEventListener('click', () => step(-1));
  right.addEventListener('click', () => step(1));
  row.addEventListener('scroll', ends, { passive: true });
  window.addEventListener('resize', ends);
  window.addEventListener('kb-lang', () => requestAnimationFrame(ends));
  requestAnimationFrame(ends);

  document.addEventListener('click', (e) => { for (const g of groups) if (!g.el.contains(e.target)) g.close(); });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') for (const g of groups) g.close(); });
  window.addEventListener('hashchange', () => { for (const g of groups) g.close(); });

  function mark(id) {
    for (const a of el.querySelectorAll('a.nav-link')) {
      if (a.dataset.screen === id) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
    for (const g of groups) g.mark(id);
    // The current screen's link (or its menu) is brought into the row's view.
    const cur = el.querySelector('a.nav-link[aria-current=page]');
    const shown = cur && cur.closest('.nav-group') ? cur.closest('.nav-group') : cur;
    if (shown && row.scrollWidth > row.clientWidth) shown.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }
  return { el, mark };
}

// One menu of screens: a button that opens the list of links below it.
function menuGroup(g, members) {
  const list = h('div', { class: 'nav-menu', id: `nav-menu-${g.id}`, role: 'group' }, members.map(link));
  list.hidden = true;
  const btn = h('button', { type: 'button', class: 'nav-group-btn', 'data-group': g.id, 'aria-expanded': 'false',
                            'aria-controls': list.id }, h('span', { i18n: g.label }), h('span', { class: 'caret', 'aria-hidden': 'true', text: '▾' }));
  const el = h('div', { class: 'nav-group', 'data-group': g.id }, btn, list);
  const close = () => {
    if (list.hidden) return;
    list.hidden = true;
    btn.setAttribute('aria-expanded', 'false');
  };
  // Fixed to the window under its button, so the sideways-scrolling row never clips it;
  // placed again when the row scrolls or the window changes.
  const place = () => {
    if (list.hidden) return;
    const r = btn.getBoundingClientRect();
    const w = list.offsetWidth;
    list.style.top = `${Math.round(r.bottom + 4)}px`;
    list.style.left = `${Math.round(Math.max(8, Math.min(r.left, innerWidth - w - 8)))}px`;
  };
  const open = () => {
    list.hidden = false;
    place();
    btn.setAttribute('aria-expanded', 'true');
  };
  btn.addEventListener('click', () => (list.hidden ? open() : close()));
  list.addEventListener('click', (e) => { if (e.target.closest('a')) close(); });
  return {
    el, close, place,
    mark(id) {
      const inside = members.some((s) => s.id === id);
      if (inside) btn.setAttribute('data-current', 'true');
      else btn.removeAttribute('data-current');
    },
  };
}
