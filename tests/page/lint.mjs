// The linter of the page's modules: names that nothing defines, and import cycles. A cycle
// makes a name used while a module loads depend on the order the modules happen to load in.
// Usage: node tests/page/lint.mjs [folder]   (the page's ui/ when none is given)
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Linter } from 'eslint';
import globals from 'globals';

// Collects each module's static and literal dynamic imports as the parser reads them.
function importsRule(found) {
  return {
    create(context) {
      const take = (node) => {
        if (node.source && typeof node.source.value === 'string') found.push(node.source.value);
      };
      return { ImportDeclaration: take, ExportNamedDeclaration: take, ExportAllDeclaration: take, ImportExpression: take };
    },
  };
}

// The cycles of `graph` (module -> modules it imports), each as the path that closes it.
function cyclesOf(graph) {
  const cycles = [];
  const done = new Set();
  const stack = [];
  const visit = (name) => {
    const at = stack.indexOf(name);
    if (at >= 0) {
      cycles.push([...stack.slice(at), name]);
      return;
    }
    if (done.has(name)) return;
    stack.push(name);
    for (const next of graph.get(name) || []) visit(next);
    stack.pop();
    done.add(name);
  };
  for (const name of [...graph.keys()].sort()) visit(name);
  return cycles;
}

// Answers the faults of the modules in `folder`, one text each.
export function lintFolder(folder) {
  const faults = [];
  const graph = new Map();
  const names = readdirSync(folder).filter((name) => name.endsWith('.js')).sort();
  for (const name of names) {
    const found = [];
    const config = {
      files: ['**/*.js'],
      languageOptions: { ecmaVersion: 'latest', sourceType: 'module', globals: globals.browser },
      plugins: { page: { rules: { imports: importsRule(found) } } },
      rules: { 'no-undef': 'error', 'page/imports': 'error' },
    };
    const messages = new Linter().verify(readFileSync(path.join(folder, name), 'utf8'), config, name);
    for (const m of messages) faults.push(`${name}:${m.line}:${m.column}: ${m.message}`);
    const local = found.filter((source) => source.startsWith('./') || source.startsWith('../'));
    graph.set(name, local.map((source) => path.posix.normalize(source)));
  }
  for (const cycle of cyclesOf(graph)) faults.push('import cycle: ' + cycle.join(' -> '));
  return faults;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const folder = process.argv[2] || path.join(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
  const faults = lintFolder(folder);
  for (const fault of faults) console.error(fault);
  process.exitCode = faults.length ? 1 : 0;
  if (!faults.length) console.log(`lint: the modules of ${folder} are clean`);
}
