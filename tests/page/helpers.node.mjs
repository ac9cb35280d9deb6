// The page's pure helpers in Node, without a browser: the modules load without touching the
// document, so their rules are imported and read as tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { esc } from '../../ui/shared.js';
import { targetRefusal } from '../../ui/roster.js';
import { ceilingOf, rate, rateText } from '../../ui/measure.js';

test('ceilingOf: Mbit/s from a link speed text, null when unreadable', () => {
  const cases = [
    ['2.5 Gbps', 2500], ['1000 Mbps', 1000], ['100 Mbps', 100], ['10 Gbps', 10000], ['1 gbps', 1000], ['40G', 40000],
    ['2.5  Gbps', 2500], ['speed 1.5 x 2 Gbps', 2000], ['1.2.3 Gbps', null], ['0 Gbps', null], ['. Mbps', null],
    ['1000 kbps', null], ['1000', null], ['', null], [null, null], [undefined, null], ['Gbps', null],
  ];
  for (const [speed, mbits] of cases) assert.equal(ceilingOf(speed), mbits, String(speed));
});

test('rate and rateText: the figure, its unit, and a dash for what is not a number', () => {
  const cases = [
    [941.2, '941', 'Mbit/s'], [99.94, '99.9', 'Mbit/s'], [2350, '2.35', 'Gbit/s'], [999.7, '1000', 'Mbit/s'],
    [1000, '1.00', 'Gbit/s'], [100, '100', 'Mbit/s'], [0, '0.0', 'Mbit/s'], [0.04, '0.0', 'Mbit/s'], [12.25, '12.3', 'Mbit/s'],
    [10000, '10.00', 'Gbit/s'], [null, '–', ''], [undefined, '–', ''], [NaN, '–', ''], [Infinity, '–', ''], ['941', '–', ''],
  ];
  for (const [mbits, figure, unit] of cases) {
    assert.deepEqual(rate(mbits), { figure, unit }, String(mbits));
    assert.equal(rateText(mbits), unit ? figure + ' ' + unit : figure, String(mbits));
  }
});

test('esc: the five characters, and nothing for null or absent', () => {
  const cases = [
    [`a&b<c>d"e'f`, 'a&amp;b&lt;c&gt;d&quot;e&#39;f'], ['&amp;', '&amp;amp;'], [null, ''], [undefined, ''], [0, '0'],
    [false, 'false'], ['\u2028<', '\u2028&lt;'],
  ];
  for (const [value, escaped] of cases) assert.equal(esc(value), escaped, String(value));
});

// The program's own table of target texts: the page refuses exactly what the program does,
// with the same words.
const FORMS = JSON.parse(readFileSync(new URL('../fixtures/targets/forms.json', import.meta.url), 'utf8'));
const refusalOf = (t) => FORMS.refusal.replace('{}', t);

test('targetRefusal: the program\'s table of target texts', () => {
  for (const c of FORMS.cases) {
    assert.equal(targetRefusal(c.text), c.refused ? refusalOf(c.text) : null, c.why + ': ' + c.text);
  }
});
