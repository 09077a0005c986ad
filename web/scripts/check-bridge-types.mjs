// Checks the front end's types of what the core sends against what the core really sends.
// The samples come from the core's own serializers (tools/bridge_types/bridge_samples.cpp):
// {"<type>": [sample, ...], ...}, where <type> is a type of src/bridge/operations.ts, or an
// array of one ("Microphone[]"). Each sample is written as an object literal into a constant
// of its type and the TypeScript compiler checks them with the project's options, so a member
// the type lacks, a required member the core leaves out and a member of another type all fail.
//
// Usage: node scripts/check-bridge-types.mjs PROGRAM   (runs PROGRAM for the samples)
//        node scripts/check-bridge-types.mjs --samples FILE
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const typesModule = join(web, 'src/bridge/operations.ts');
const usage = 'usage: check-bridge-types.mjs PROGRAM | --samples FILE';

function fail(message) {
  console.error(`check-bridge-types: ${message}`);
  process.exit(2);
}

function readSamples(argv) {
  if (argv.length === 2 && argv[0] === '--samples') return readFileSync(argv[1], 'utf8');
  if (argv.length === 1 && !argv[0].startsWith('-')) {
    try {
      return execFileSync(argv[0], [], { encoding: 'utf8', maxBuffer: 64 << 20, timeout: 120_000 });
    } catch (e) {
      fail(`${argv[0]} failed: ${e.stderr || e.message}`);
    }
  }
  fail(usage);
}

/**
 * The object literal of a JSON value; records the span of each member (its key and value) with
 * its path, offsets counted from the literal's start.
 */
function literal(value, spans, path = '', indent = '', offset = 0) {
  if (value === null || typeof value !== 'object') return JSON.stringify(value);
  const array = Array.isArray(value);
  const entries = array ? value.map((v, i) => [i, v]) : Object.entries(value);
  if (entries.length === 0) return array ? '[]' : '{}';
  const inner = `${indent}  `;
  let text = array ? '[\n' : '{\n';
  entries.forEach(([key, member], i) => {
    const memberPath = array ? `${path}[${key}]` : path === '' ? key : `${path}.${key}`;
    text += inner;
    const start = offset + text.length;
    if (!array) text += `${/^[A-Za-z_$][\w$]*$/.test(key) ? key : JSON.stringify(key)}: `;
    text += literal(member, spans, memberPath, inner, offset + text.length);
    spans.push({ start, end: offset + text.length, path: memberPath });
    if (i < entries.length - 1) text += ',\n';
  });
  return `${text}\n${indent}${array ? ']' : '}'}`;
}

function main() {
  const text = readSamples(process.argv.slice(2));
  let samples;
  try {
    samples = JSON.parse(text);
  } catch (e) {
    fail(`the samples are no JSON: ${e.message}`);
  }
  if (samples === null || typeof samples !== 'object' || Array.isArray(samples) || Object.keys(samples).length === 0) {
    fail('the samples are no object of types');
  }

  const require = createRequire(join(web, 'package.json'));
  let ts;
  try {
    ts = require('typescript');
  } catch {
    fail(`the typescript package is missing in ${join(web, 'node_modules')} (npm ci in web/)`);
  }

  // The constants, each with what it checks and where in the file it stands.
  const names = new Set();
  const constants = [];
  let body = '';
  let count = 0;
  for (const [type, list] of Object.entries(samples)) {
    if (!/^[A-Z][A-Za-z0-9]*(\[\])?$/.test(type)) fail(`"${type}" is no type name`);
    if (!Array.isArray(list) || list.length === 0) fail(`"${type}" has no samples`);
    names.add(type.replace('[]', ''));
    list.forEach((sample, index) => {
      const name = `sample${count++}`;
      const head = `export const ${name}: ${type} = `;
      const start = body.length + head.length;
      const spans = [];
      const value = literal(sample, spans);
      for (const span of spans) {
        span.start += start;
        span.end += start;
      }
      constants.push({ type, index, start: body.length, end: start + value.length, spans });
      body += `${head}${value};\n`;
    });
  }
  const header = `import type { ${[...names].sort().join(', ')} } from ${JSON.stringify(typesModule)};\n\n`;
  for (const c of constants) {
    c.start += header.length;
    c.end += header.length;
    for (const s of c.spans) {
      s.start += header.length;
      s.end += header.length;
    }
  }

  const folder = mkdtempSync(join(tmpdir(), 'orvi-bridge-types-'));
  const file = join(folder, 'bridge-samples.ts');
  writeFileSync(file, header + body);
  let diagnostics;
  try {
    const configPath = join(web, 'tsconfig.json');
    const config = ts.readConfigFile(configPath, ts.sys.readFile);
    if (config.error) fail(ts.flattenDiagnosticMessageText(config.error.messageText, ' '));
    const parsed = ts.parseJsonConfigFileContent(config.config, ts.sys, web, { noEmit: true }, configPath);
    const program = ts.createProgram([file], parsed.options);
    diagnostics = ts.getPreEmitDiagnostics(program);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }

  const failures = [];
  for (const d of diagnostics) {
    const message = ts.flattenDiagnosticMessageText(d.messageText, ' ');
    const inSamples = d.file !== undefined && resolve(d.file.fileName) === resolve(file);
    if (!inSamples || d.start === undefined) {
      failures.push(`${d.file ? d.file.fileName : 'the compiler'}: ${message}`);
      continue;
    }
    const c = constants.find((k) => d.start >= k.start && d.start < k.end);
    if (c === undefined) {
      failures.push(`the type imports: ${message}`);
      continue;
    }
    let at = null;
    for (const s of c.spans) {
      if (d.start >= s.start && d.start < s.end && (at === null || s.start >= at.start)) at = s;
    }
    failures.push(`${c.type} (sample ${c.index + 1})${at ? ` at ${at.path}` : ''}: ${message}`);
  }
  for (const line of failures) console.log(`FAIL ${line}`);
  const types = Object.keys(samples).length;
  console.log(`bridge types: ${count} samples of ${types} types checked, ${failures.length} failure${failures.length === 1 ? '' : 's'}`);
  process.exit(failures.length === 0 ? 0 : 1);
}

main();
