// The chat: saved conversations, the streamed answer with its sources and metrics, the
// stop button, errors with retry, and the assistant-tool progress and confirmation cards.
import { h, clear, translate } from '../dom.js';
import { t, lang } from '../i18n.js';
import { api, request } from '../api.js';
import { registerScreen } from '../router.js';
import { StreamView, renderMarkdown, decorateCode } from '../markdown.js';
import { readJsonLines } from '../ndjson.js';
import { errorLine, spinner, notice, confirmAction } from '../ui.js';
import { toolCard, toolState } from './chat_tools.js';

function newId() {
  return 'c' + Date.now().toString(36) + Math.random().toString(36).slice(2, 8);
}

export function titleFrom(question) {
  const one = question.replace(/\s+/g, ' ').trim();
  return one.length > 60 ? one.slice(0, 59) + '…' : one;
}

// A wiki link for a source's file key (summaries/x.md, entities/x.md, concepts/x.md); an
// added source or a filed-in document (enrichments/<entry>__<n>.md,
// enrichments/<entry>__from_<source>.md, enrichments/nodes/<kind>/<slug>/<n>.md) links the
// entry it belongs to.
export function sourceHash(file) {
  const sub = /^enrichments\/(?:nodes\/(entities|concepts)\/([^/]+)\/[^/]+|([^/]+?)__(?:from_.+|\d+)\.md)$/.exec(file || '');
  if (sub) return sub[1] ? `#/wiki/node?kind=${sub[1]}&f=${encodeURIComponent(sub[2] + '.md')}`
    : `#/wiki/page?f=${encodeURIComponent(sub[3] + '.md')}`;
  const m = /^(summaries|entities|concepts)\/(.+)$/.exec(file || '');
  if (!m) return null;
  const f = encodeURIComponent(m[2]);
  return m[1] === 'summaries' ? `#/wiki/page?f=${f}` : `#/wiki/node?kind=${m[1]}&f=${f}`;
}

// The converter heads each page of a document "第 N 頁"; a source named after such a
// section reads "page N" on an English page.
export function pageWords(title) {
  return lang() === 'en' ? title.replace(/第 (\d+) 頁/g, 'page $1') : title;
}

// The answer's timing in a reader's words: when the first words came and how long it took
// in all. Token rates are the administrator's, on the activity and metrics screens.
function metricsLine(m) {
  if (!m || typeof m !== 'object') return null;
  const parts = [];
  const ttft = m.out_ttft ?? m.ttft;
  if (typeof ttft === 'number') parts.push(h('span', { i18n: 'chat.ttft', i18nArgs: [ttft.toFixed(1)] }));
  if (typeof m.elapsed === 'number') parts.push(h('span', { i18n: 'chat.elapsed', i18nArgs: [m.elapsed.toFixed(1)] }));
  return parts.length ? h('div', { class: 'metrics' }, parts) : null;
}

function sourcesBlock(items, ctx) {
  if (!Array.isArray(items) || !items.length) return null;
  const list = h('ul', { class: 'sources' });
  for (const s of items) {
    if (!s || typeof s !== 'object') continue;
    const title = pageWords(String(s.title || s.file || ''));
    const hash = sourceHash(s.file);
    const li = h('li', {}, hash ? h('a', { href: hash, class: 'source-link', text: title }) : h('span', { text: title }));
    if (s.source_file) {
      li.append(' ', h('button', { type: 'button', class: 'chip', text: String(s.source_file), tip: 'chat.open_source',
                                   onclick: () => ctx.openSource(String(s.source_file)) }));
    }
    if (s.staging && ctx.has('staging')) {
      li.append(' ', h('a', { href: `#/staging/page?f=${encodeURIComponent(s.staging)}`, class: 'chip', i18n: 'chat.staging' }));
    }
    list.appendChild(li);
  }
  return h('div', { class: 'sources-box' }, h('div', { class: 'small-title', i18n: 'chat.sources' }), list);
}

export function chatScreen() {
  registerScreen({ id: 'chat', nav: 'nav.chat', role: 'user', probe: '/api/chats', create });
}

function create(ctx) {
  let conversations = [];
  let current = null;          // { id, title, messages }
  let streaming = null;        // { controller }

  const listEl = h('ul', { class: 'conv-items' });
  const aside = h('aside', { class: 'conv-list', label: 'chat.conversations' },
    h('div', { class: 'conv-head' }, h('button', { type: 'button', class: 'primary', i18n: 'chat.new', onclick: newChat })),
    listEl);
  const toggle = h('button', { type: 'button', class: 'mini conv-toggle', i18n: 'chat.conversations',
                               'aria-expanded': 'false', onclick: () => {
                                 const open = aside.classList.toggle('open');
                                 toggle.setAttribute('aria-expanded', String(open));
                               } });
  const messagesEl = h('div', { class: 'messages', 'aria-live': 'polite' });
  const input = h('textarea', { id: 'chat-input', rows: '2', ph: 'chat.placeholder', label: 'chat.input' });
  const thinking = h('input', { type: 'checkbox', id: 'chat-thinking' });
  const sendBtn = h('button', { type: 'submit', class: 'primary', id: 'chat-send', i18n: 'chat.send' });
  const stopBtn = h('button', { type: 'button', class: 'danger', id: 'chat-stop', i18n: 'chat.stop', hidden: true,
                                onclick: () => streaming && streaming.controller.abort() });
  // The wiki page the question is about, when the chat was opened from one.
  let context = '';
  const contextText = h('span', { class: 'grow' });
  const contextBar = h('div', { class: 'context-bar row', hidden: true },
    h('span', { class: 'small-title', i18n: 'chat.about' }), contextText,
    h('button', { type: 'button', class: 'icon-btn', label: 'chat.about_clear', tip: 'chat.about_clear', text: '×',
                  onclick: () => setContext('') }));
  function setContext(title) {
    context = title;
    contextText.textContent = title;
    contextBar.hidden = !title;
  }
  const form = h('form', { class: 'composer' }, contextBar, input,
    h('div', { class: 'composer-row' },
      h('label', { class: 'check', for: 'chat-thinking' }, thinking, h('span', { i18n: 'chat.thinking' })),
      h('span', { class: 'muted small', i18n: 'chat.hint' }), sendBtn, stopBtn));
  const el = h('section', { class: 'chat' }, aside,
    h('div', { class: 'chat-main' }, toggle, messagesEl, form));

  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      form.requestSubmit();
    }
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const q = input.value.trim();
    if (!q || streaming) return;
    input.value = '';
    ask(q);
    input.focus();
  });

  function renderList() {
    clear(listEl);
    for (const c of conversations) {
      const open = h('button', { type: 'button', class: 'conv-open', text: c.title || t('chat.untitled'),
                                 onclick: () => openChat(c) });
      if (!c.title) open.dataset.i18n = 'chat.untitled';
      const del = h('button', { type: 'button', class: 'icon-btn', label: 'chat.delete', tip: 'chat.delete', text: '×',
                                onclick: () => deleteChat(c) });
      listEl.appendChild(h('li', { class: current && current.id === c.id ? 'active' : '' }, open, del));
    }
  }

  async function loadList() {
    try {
      const r = await api('/api/chats');
      conversations = (r && Array.isArray(r.conversations) ? r.conversations : [])
        .filter((c) => c && typeof c.id === 'string' && Array.isArray(c.messages));
    } catch (e) {
      notice(e.message, 'error');
    }
    renderList();
  }

  function newChat() {
    if (streaming) streaming.controller.abort();
    current = null;
    clear(messagesEl).appendChild(h('p', { class: 'muted welcome', i18n: 'chat.welcome' }));
    renderList();
    input.focus();
  }

  function openChat(c) {
    if (streaming) streaming.controller.abort();
    current = { id: c.id, title: c.title || '', messages: c.messages.slice() };
    clear(messagesEl);
    for (const m of current.messages) messageView(m, true);
    renderList();
    aside.classList.remove('open');
    messagesEl.scrollTop = messagesEl.scrollHeight;
    input.focus();
  }

  async function deleteChat(c) {
    if (!(await confirmAction({ titleKey: 'chat.delete', textKey: 'chat.delete_confirm', args: [c.title || t('chat.untitled')] }))) return;
    try {
      await api('/api/chats/delete', { json: { id: c.id } });
      conversations = conversations.filter((x) => x.id !== c.id);
      if (current && current.id === c.id) newChat();
      renderList();
    } catch (e) {
      notice(e.message, 'error');
    }
  }

  async function save() {
    if (!current) return;
    const messages = current.messages.filter((m) => m.role === 'user' || ((m.content || m.tool) && !m.error))
      .map((m) => {
        const out = { role: m.role, content: m.content };
        if (m.role === 'assistant') {
          out.sources = m.sources || [];
          if (m.source_items) out.source_items = m.source_items;
          if (m.metrics) out.metrics = m.metrics;
          if (m.tool) out.tool = m.tool;
        }
        return out;
      });
    try {
      await api('/api/chats/save', { json: { id: current.id, title: current.title, messages } });
      const i = conversations.findIndex((c) => c.id === current.id);
      const rec = { id: current.id, title: current.title, messages };
      if (i >= 0) conversations.splice(i, 1);
      conversations.unshift(rec);
      renderList();
    } catch (e) {
      notice(e.message, 'error');
    }
  }

  // One message on screen; an assistant message gets its parts filled as records arrive.
  function messageView(m, whole) {
    const body = h('div', { class: 'msg-body' });
    const foot = h('div', { class: 'msg-foot' });
    const box = h('div', { class: `msg ${m.role === 'assistant' ? 'assistant' : 'user'}` }, body, foot);
    messagesEl.appendChild(box);
    if (m.role !== 'assistant') {
      body.textContent = m.content;
      return { box, body, foot };
    }
    if (whole) {
      const text = h('div', { class: 'answer' }, renderMarkdown(m.content));
      decorateCode(text, m.content);
      body.appendChild(text);
      const s = sourcesBlock(m.source_items, ctx);
      const card = toolCard(m.tool, cardOptions());
      const mt = metricsLine(m.metrics);
      if (s) foot.appendChild(s);
      if (card) foot.appendChild(card);
      if (mt) foot.appendChild(mt);
    }
    return { box, body, foot };
  }

  function ask(question) {
    if (!current) {
      current = { id: newId(), title: titleFrom(question), messages: [] };
      clear(messagesEl);
    }
    if (!current.title) current.title = titleFrom(question);
    const m = { role: 'user', content: question };
    current.messages.push(m);
    messageView(m);
    messagesEl.scrollTop = messagesEl.scrollHeight;
    answer();
  }

  async function answer() {
    const conv = current;
    const history = conv.messages.map((m) => (m.role === 'assistant'
      ? { role: 'assistant', content: m.content, sources: m.sources || [] }
      : { role: 'user', content: m.content }));
    const m = { role: 'assistant', content: '', sources: [], source_items: [] };
    conv.messages.push(m);
    const view = messageView(m);
    const typing = h('div', { class: 'typing' }, spinner(), h('span', { i18n: 'chat.waiting' }));
    view.body.appendChild(typing);
    const text = h('div', { class: 'answer' });
    view.body.appendChild(text);
    const stream = new StreamView(text);
    stream.follow = followBottom;
    let toolLine = null;
    let closing = null;

    const controller = new AbortController();
    streaming = { controller };
    sendBtn.hidden = true;
    stopBtn.hidden = false;
    let stopped = false;
    try {
      const res = await request('/api/chat', {
        json: Object.assign({ messages: history, lang: lang(), thinking: thinking.checked }, context ? { context } : {}),
        signal: controller.signal,
      });
      if (!res.ok) {
        let msg = `HTTP ${res.status}`;
        try { const d = await res.json(); if (d && typeof d.error === 'string') msg = d.error; } catch (e) { /* not JSON */ }
        m.error = msg;
      } else {
        await readJsonLines(res, (rec) => {
          if (typeof rec.delta === 'string') {
            typing.remove();
            m.content += rec.delta;
            stream.append(rec.delta);
          } else if (rec.tool && typeof rec.tool === 'object') {
            typing.remove();
            toolLine = toolProgress(view.body, toolLine, rec.tool);
          } else if (typeof rec.error === 'string') {
            m.error = rec.error;
          } else if (rec.done) {
            closing = rec;
          }
        });
      }
    } catch (e) {
      if (e.name === 'AbortError') stopped = true;
      else if (e.status !== 401) m.error = e.message || String(e);
    }
    typing.remove();
    stream.finish();
    if (toolLine && toolLine.running) toolProgress(view.body, toolLine, { state: stopped ? 'stopped' : 'done' });
    if (closing) {
      m.source_items = Array.isArray(closing.sources) ? closing.sources : [];
      m.sources = m.source_items.map((s) => s && s.file).filter(Boolean);
      m.metrics = closing.metrics || null;
      const s = sourcesBlock(m.source_items, ctx);
      if (s) view.foot.appendChild(s);
      m.tool = toolState(closing);
      const card = toolCard(m.tool, cardOptions(conv));
      if (card) view.foot.appendChild(card);
      const mt = metricsLine(m.metrics);
      if (mt) view.foot.appendChild(mt);
    }
    if (stopped) view.foot.appendChild(h('div', { class: 'muted small', i18n: 'chat.stopped' }));
    if (m.error) {
      view.foot.appendChild(errorLine(m.error, () => {
        if (streaming) return;
        conv.messages.splice(conv.messages.indexOf(m), 1);
        view.box.remove();
        answer();
      }));
    }
    if (streaming && streaming.controller === controller) streaming = null;
    sendBtn.hidden = false;
    stopBtn.hidden = true;
    if (current === conv && (m.content || !m.error)) await save();
    if (document.activeElement === document.body || document.activeElement === stopBtn) input.focus();
  }

  // A card's confirmation changes its state in the message: the conversation is saved again.
  function cardOptions(conv = current) {
    return { lang, onChange: () => { if (current === conv) save(); } };
  }

  // Called before a render: when the reader is at the bottom, keep them there after it.
  function followBottom() {
    const atBottom = messagesEl.scrollHeight - messagesEl.scrollTop - messagesEl.clientHeight < 120;
    return atBottom ? () => { messagesEl.scrollTop = messagesEl.scrollHeight; } : null;
  }

  function toolProgress(parent, line, tool) {
    if (!line) {
      const label = h('span', { class: 'tool-label' });
      const el = h('div', { class: 'tool-line', role: 'status' }, spinner(), label);
      parent.insertBefore(el, parent.firstChild);
      line = { el, label, running: true, name: '' };
    }
    const state = tool.state || 'running';
    const kind = tool.kind || line.kind || tool.name || '';
    line.kind = kind;
    const key = `tool.${kind === 'report' || kind === 'search' ? kind : 'other'}.${state}`;
    line.label.dataset.i18n = key;
    line.label.dataset.i18nArgs = JSON.stringify([String(tool.name || line.name || ''), String(tool.detail || '')]);
    translate(line.label, true);
    line.name = tool.name || line.name;
    line.running = state === 'running';
    line.el.classList.toggle('running', line.running);
    line.el.classList.toggle('failed', state === 'error');
    if (!line.running) { const sp = line.el.querySelector('.spinner'); if (sp) sp.remove(); }
    return line;
  }

  loadList();
  newChat();
  return {
    el,
    show(route) {
      if (route.params.about !== undefined && !streaming) setContext(route.params.about);
      setTimeout(() => input.focus(), 0);
    },
  };
}
