// Every call to the server: the UI language header, the sign-in redirect on 401, and the
// server's error text carried in ApiError (shown as text, never as markup).
import { lang } from './i18n.js';

export class ApiError extends Error {
  constructor(status, message, data) {
    super(message);
    this.status = status;
    this.data = data;
  }
}

export function loginUrl() {
  const here = location.pathname + location.search + location.hash;
  return '/login?next=' + encodeURIComponent(here);
}

let onUnauthorized = () => { location.href = loginUrl(); };
export function setUnauthorizedHandler(fn) { onUnauthorized = fn; }

export function headers(extra) {
  return Object.assign({ 'X-KB-Lang': lang() }, extra || {});
}

// fetch with the language header; a 401 leaves for the login page.
export async function request(path, opts = {}) {
  const init = { method: opts.method || 'GET', headers: headers(opts.headers), signal: opts.signal,
                 credentials: 'same-origin' };
  if (opts.json !== undefined) {
    init.method = opts.method || 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(opts.json);
  } else if (opts.body !== undefined) {
    init.body = opts.body;
  }
  const res = await fetch(path, init);
  if (res.status === 401 && !opts.allow401) {
    onUnauthorized();
    throw new ApiError(401, 'unauthorized');
  }
  return res;
}

async function readJson(res) {
  const text = await res.text();
  try { return text ? JSON.parse(text) : null; } catch (e) { return text; }
}

// JSON call: the parsed answer, or ApiError with the server's own error text.
export async function api(path, opts = {}) {
  const res = await request(path, opts);
  const data = await readJson(res);
  if (!res.ok) {
    const msg = data && typeof data === 'object' && typeof data.error === 'string' ? data.error
      : typeof data === 'string' && data ? data : `HTTP ${res.status}`;
    throw new ApiError(res.status, msg, data);
  }
  return data;
}

// GET that tells a route this server does not have (404) apart from other failures.
export async function probe(path) {
  try {
    const res = await request(path);
    // Read the answer to its end, so the request is finished and the connection let go.
    try { await res.arrayBuffer(); } catch (e) { /* the status is what counts */ }
    return res.status !== 404;
  } catch (e) {
    return e.status !== 404 && e.status !== 401;
  }
}

export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  const s = q.toString();
  return s ? '?' + s : '';
}
