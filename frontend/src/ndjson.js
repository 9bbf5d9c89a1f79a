// Reads a fetch response of JSON lines: one callback per parsed line, as the bytes come.
export async function readJsonLines(res, onRecord) {
  const reader = res.body.getReader();
  const decoder = new TextDecoder('utf-8');
  let buf = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += decoder.decode(value, { stream: true });
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl).trim();
      buf = buf.slice(nl + 1);
      if (line) emit(line, onRecord);
    }
  }
  buf += decoder.decode();
  if (buf.trim()) emit(buf.trim(), onRecord);
}

function emit(line, onRecord) {
  let rec;
  try { rec = JSON.parse(line); } catch (e) { return; }
  if (rec && typeof rec === 'object') onRecord(rec);
}
