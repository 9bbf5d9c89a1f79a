// Documents and wiki pages made by the tests: a stored-entry zip writer for DOCX files,
// summary and node pages in the wiki's own format, and fake-llm reply rules.
import path from 'node:path';
import { writeFile } from './harness.mjs';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

export function zip(entries) {
  const files = [];
  const central = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const nameBuf = Buffer.from(name, 'utf8');
    const data = Buffer.from(text, 'utf8');
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(0x0800, 6);
    local.writeUInt32LE(crc, 14); local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    files.push(local, nameBuf, data);
    const cen = Buffer.alloc(46);
    cen.writeUInt32LE(0x02014b50, 0); cen.writeUInt16LE(20, 4); cen.writeUInt16LE(20, 6); cen.writeUInt16LE(0x0800, 8);
    cen.writeUInt32LE(crc, 16); cen.writeUInt32LE(data.length, 20); cen.writeUInt32LE(data.length, 24);
    cen.writeUInt16LE(nameBuf.length, 28); cen.writeUInt32LE(offset, 42);
    central.push(cen, nameBuf);
    offset += 30 + nameBuf.length + data.length;
  }
  const cenBuf = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(entries.length, 8); end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cenBuf.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...files, cenBuf, end]);
}

const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

export function docx(paragraphs) {
  const body = paragraphs.map((p) => `<w:p><w:r><w:t xml:space="preserve">${esc(p)}</w:t></w:r></w:p>`).join('');
  return zip([
    ['[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'],
    ['_rels/.rels', '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>'],
    ['word/document.xml', `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${body}</w:body></w:document>`],
  ]);
}

// A summary page as the wiki writes it; `entities` are node slugs.
export function summaryPage({ title, source = '', docType = 'Guide', body = '', entities = [], lang = 'en' }) {
  const front = ['---', 'type: summary', `source: ${source}`, 'ingested: 2026-01-01T00:00:00', `lang: ${lang}`,
    `doc_type: ${docType}`, entities.length ? `entities: [${entities.join(', ')}]` : null, '---'].filter(Boolean);
  const ents = entities.length ? `\n## Key entities\n\n${entities.map((e) => `- [[entities/${e}]]`).join('\n')}\n` : '';
  return `${front.join('\n')}\n\n# ${title}\n\n*Type: ${docType}*\n\n${body}\n${ents}`;
}

export function entityPage({ name, kind = 'organisation', backlinks = [] }) {
  return `---\ntype: entity\nname: ${name}\nkind: ${kind}\n---\n\n# ${name}\n\nA note about ${name}.\n\n## 出現於\n` +
    backlinks.map((b) => `- [[summaries/${b}]] — ${b}.pdf`).join('\n') + '\n';
}

export function writeSummary(ws, slug, page) { writeFile(path.join(ws, 'wiki_default', 'summaries', `${slug}.md`), page); }
export function writeEntity(ws, slug, page) { writeFile(path.join(ws, 'wiki_default', 'entities', `${slug}.md`), page); }

export function chatRule(word, reply) {
  return { path: '/v1/chat/completions', contains: [word], replies: Array.isArray(reply) ? reply : [reply] };
}

export function extractionJson({ title, summary, docType, entities = [], concepts = [], keyPoints = [] }) {
  return JSON.stringify({ title, doc_type: docType, summary, attributes: {},
    entities: entities.map(([name, kind, note]) => ({ name, kind, note })),
    concepts: concepts.map(([name, note]) => ({ name, note })), related: [], key_points: keyPoints, relations: [] });
}

// A PDF of `pages` empty A4 pages: no text layer, so the server reads it by OCR, page by page.
export function blankPdf(pages) {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>',
    `<< /Type /Pages /Kids [${Array.from({ length: pages }, (_, i) => `${i + 3} 0 R`).join(' ')}] /Count ${pages} >>`];
  for (let i = 0; i < pages; i++) objects.push('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>');
  let out = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = Buffer.byteLength(out);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = Buffer.byteLength(out);
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) out += `${String(at).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}
