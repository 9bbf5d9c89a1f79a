// Builds the one self-contained page: the page shell, the style sheet, the pinned markdown
// renderer and sanitiser, and the page's own modules, all inlined into one HTML file.
//
//   node build.mjs <node_modules folder> <output file>
//
// The page's modules are plain ES modules restricted to two forms the bundler understands:
// named imports from a relative file (`import { a, b as c } from './x.js';`) and `export`
// in front of a top-level function, class, const or let. Each module becomes one scope
// whose exports are returned as an object, in dependency order; no cycles.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [modulesDir, outFile] = process.argv.slice(2);
if (!modulesDir || !outFile) {
  console.error('usage: node build.mjs <node_modules> <out.html>');
  process.exit(2);
}

const IMPORT_RE = /^import\s*\{([^}]*)\}\s*from\s*'(\.{1,2}\/[^']+)';?[ \t]*$/gm;
const EXPORT_RE = /^export\s+(async\s+function\*?|function\*?|class|const|let)\s+([A-Za-z_$][\w$]*)/gm;

const modules = new Map();  // absolute path -> { id, code, deps }
const order = [];

function moduleId(file) {
  return '__m_' + path.relative(path.join(here, 'src'), file).replace(/[^A-Za-z0-9]/g, '_');
}

function load(file, stack = []) {
  if (modules.has(file)) return;
  if (stack.includes(file)) throw new Error('import cycle: ' + [...stack, file].join(' -> '));
  const text = fs.readFileSync(file, 'utf8');
  const deps = [];
  let code = text.replace(IMPORT_RE, (_, names, rel) => {
    const dep = path.resolve(path.dirname(file), rel);
    deps.push(dep);
    const binding = names.split(',').map((n) => n.trim()).filter(Boolean)
      .map((n) => n.replace(/\s+as\s+/, ': ')).join(', ');
    return `const { ${binding} } = ${moduleId(dep)};`;
  });
  if (/^\s*import\s/m.test(code)) throw new Error(`${file}: an import form the bundler does not take`);
  const exported = [];
  code = code.replace(EXPORT_RE, (_, kind, name) => {
    exported.push(name);
    return `${kind} ${name}`;
  });
  if (/^export\s/m.test(code)) throw new Error(`${file}: an export form the bundler does not take`);
  for (const dep of deps) load(dep, [...stack, file]);
  modules.set(file, { id: moduleId(file), code, exported });
  order.push(file);
}

load(path.join(here, 'src', 'main.js'));

// Every literal dictionary key of the sources must have its two texts.
const { STRINGS } = await import(path.join(here, 'src', 'strings.js'));
const KEY_RE = /(?:\b(?:i18n|ph|label|tip|nav|titleKey|textKey|confirmKey)\s*:\s*|\bt\(\s*|dataset\.i18n\s*=\s*|(?:emptyLine|progressBar|dialog)\([^'()]*?)'([a-z_]+\.[a-z_.]+)'/g;
const missing = new Set();
for (const file of order) {
  for (const m of fs.readFileSync(file, 'utf8').matchAll(KEY_RE)) if (!STRINGS[m[1]]) missing.add(m[1]);
}
for (const [k, v] of Object.entries(STRINGS)) {
  if (!Array.isArray(v) || v.length !== 2 || !v[0] || !v[1]) missing.add(k + ' (needs both texts)');
}
if (missing.size) {
  console.error('frontend: dictionary keys without texts: ' + [...missing].join(', '));
  process.exit(1);
}

const bundle = order.map((file) => {
  const m = modules.get(file);
  return `const ${m.id} = (() => {\n${m.code}\nreturn { ${m.exported.join(', ')} };\n})();`;
}).join('\n');

// Text inlined into a script element must not close it early.
const safeScript = (js) => js.replace(/<\/(script)/gi, '<\\/$1').replace(/<!--/g, '<\\!--');

const vendor = [
  path.join(modulesDir, 'marked', 'lib', 'marked.umd.js'),
  path.join(modulesDir, 'dompurify', 'dist', 'purify.min.js'),
].map((f) => fs.readFileSync(f, 'utf8').replace(/\n\/\/# sourceMappingURL=.*$/m, '')).join('\n;\n');

const css = fs.readFileSync(path.join(here, 'styles.css'), 'utf8');
const shell = fs.readFileSync(path.join(here, 'index.html'), 'utf8');
const page = shell
  .replace('/*@STYLE@*/', () => css.replace(/<\/(style)/gi, '<\\/$1'))
  .replace('/*@VENDOR@*/', () => safeScript(vendor))
  .replace('/*@APP@*/', () => safeScript(`"use strict";\n${bundle}`));

fs.mkdirSync(path.dirname(outFile), { recursive: true });
const tmp = outFile + '.tmp';
fs.writeFileSync(tmp, page);
fs.renameSync(tmp, outFile);
console.log(`frontend: ${path.basename(outFile)} ${(Buffer.byteLength(page) / 1024).toFixed(1)} KB`);
