// The page's linter finds what it is for in small modules that hold one fault each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { lintFolder } from './lint.mjs';

const fixture = (name) => fileURLToPath(new URL('fixtures/lint/' + name, import.meta.url));

test('the linter names an import cycle and a name that nothing defines', () => {
  for (const c of [
    { folder: 'cycle', faults: ['import cycle: a.js -> b.js -> a.js'] },
    { folder: 'undefined', faults: ["page.js:3:22: 'rateText' is not defined."] },
  ]) {
    assert.deepEqual(lintFolder(fixture(c.folder)), c.faults, c.folder);
  }
});
