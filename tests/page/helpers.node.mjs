// The page's pure helpers in Node, without a browser: the modules load without touching the
// document, so their rules are imported and read as tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { esc, lookup, rate } from '../../ui/shared.js';
import { ago, isHostName, parseTarget, targetRefusal } from '../../ui/roster.js';
import { ceilingOf, findingKind, passOutcome, rateText, reachedNothing } from '../../ui/measure.js';
import { METHOD_SHORT } from '../../ui/ribbon.js';
import { reportFileName } from '../../ui/report.js';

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

test('lookup: a table answers its own keys only, never an inherited member', () => {
  const cases = [['udp', 'datagrams'], ['forward', 'this pc sends'], ['constructor', undefined], ['toString', undefined],
    ['__proto__', undefined], [1, undefined], [null, undefined]];
  for (const [key, word] of cases) assert.equal(lookup(METHOD_SHORT, key), word, String(key));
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

test('parseTarget: nothing, IPv6, a port, blanks around it, and a port out of range', () => {
  const cases = [
    ['', null], ['   ', null], [null, null],
    ['::1', { refused: 'IPv6 is not supported yet' }], ['[fe80::1]:5201', { refused: 'IPv6 is not supported yet' }],
    ['10.231.7.2', { host: '10.231.7.2', port: null }], [' 10.231.7.2 ', { host: '10.231.7.2', port: null }],
    ['10.231.7.2:5202', { host: '10.231.7.2', port: 5202 }], ['10.231.7.2 : 5202', { host: '10.231.7.2', port: 5202 }],
    ['nas.lab:65535', { host: 'nas.lab', port: 65535 }],
    // A number that is no port stays part of the host.
    ['nas.lab:0', { host: 'nas.lab:0', port: null }], ['nas.lab:65536', { host: 'nas.lab:65536', port: null }],
    ['010.231.007.002:5202', { refused: refusalOf('010.231.007.002') }], [' 0x0a.231.7.2 : 5203 ', { refused: refusalOf('0x0a.231.7.2') }],
  ];
  for (const [typed, target] of cases) assert.deepEqual(parseTarget(typed), target, String(typed));
});

test('isHostName: only a plain dotted quad is measured', () => {
  const cases = [['10.231.7.2', false], ['255.255.255.255', false], ['nas.lab', true], ['010.231.7.2', true],
    ['10.231.7', true], ['10.231.7.256', true], ['', true], [null, true]];
  for (const [ip, named] of cases) assert.equal(isHostName(ip), named, String(ip));
});

test('ago: seconds rounded to the nearest, minutes from one on', () => {
  const cases = [[0, '0s'], [-5000, '0s'], [499, '0s'], [500, '1s'], [59499, '59s'], [59500, '1m'], [89000, '1m'],
    [89999, '2m'], [3600000, '60m']];
  for (const [ms, shown] of cases) assert.equal(ago(ms), shown, String(ms));
});

test('reachedNothing: the kinds of failure in which nothing at the address took the connect', () => {
  const cases = [
    [['refused', 'refused', 'refused'], true],
    [['unreachable'], true],
    [['timed_out', 'refused'], true],
    [['refused', 'busy'], false],
    [['busy'], false],
    [['reset'], false],
    [['crashed'], false],
    [['server_error'], false],
    [['other'], false],
    [['refused', ''], false],
    [[], false], [null, false],
    // The words are iperf3's, never read here.
    [['unable to connect to server: Connection refused'], false],
  ];
  for (const [kinds, reached] of cases) assert.equal(reachedNothing(kinds), reached, JSON.stringify(kinds));
});

test('findingKind: a finding\'s title without its figures', () => {
  const cases = [['Retransmits 1234 in 10.5 s', 'Retransmits # in # s'], ['NAS sends 3.1x slower', 'NAS sends #x slower'],
    ['1.2.3', '#.#'], ['Duplex mismatch', 'Duplex mismatch'], [null, '']];
  for (const [title, kind] of cases) assert.equal(findingKind(title), kind, String(title));
});

test('reportFileName: the unit\'s address and the report\'s time, in characters any folder takes', () => {
  const cases = [
    [{ target: { ip: '10.231.7.2' }, generated_local: '2026-01-01 12:00:05' }, 'pathlume_10.231.7.2_20260101120005.txt'],
    [{ target: { ip: 'nas:5202/x' }, generated_local: '2026-01-01T12:00:05.123+01:00' }, 'pathlume_nas_5202_x_20260101120005.txt'],
    [{ target: { ip: 'ñas' }, generated_local: '' }, 'pathlume__as_report.txt'],
    [{ target: 'nas', generated_local: null }, 'pathlume_nas_report.txt'],
    [{}, 'pathlume_nas_report.txt'],
  ];
  for (const [report, name] of cases) assert.equal(reportFileName(report), name, JSON.stringify(report));
});

test('passOutcome: the methods that failed of those run, and whether every TCP method reached nothing', () => {
  const runs = (...methods) => methods.map((method) => ({ method }));
  // A warn step's detail, with the kind the program gave its failure.
  const none = (method) => [`${method} failed: unable to connect to server: No route to host`, 'unreachable'];
  const reset = (method) => [`${method} failed: unable to read from stream socket: Connection reset by peer`, 'reset'];
  const cases = [
    ['all measured', runs('forward', 'reverse', 'bidir'), [], { failed: 0, of: 3, nothingReached: false, first: '' }],
    ['one reset', runs('forward', 'reverse'), [reset('bidir')], { failed: 1, of: 3, nothingReached: false, first: reset('bidir')[0] }],
    ['every TCP method reached nothing, udp measured', runs('udp'), [none('forward'), none('reverse'), none('bidir')],
      { failed: 3, of: 4, nothingReached: true, first: none('forward')[0] }],
    ['one TCP method reached the unit', runs('udp'), [none('forward'), reset('reverse'), none('bidir')],
      { failed: 3, of: 4, nothingReached: false, first: none('forward')[0] }],
    ['a TCP method measured', runs('forward'), [none('reverse'), none('bidir')], { failed: 2, of: 3, nothingReached: false, first: none('reverse')[0] }],
    ['a method told twice counts once', runs('forward'), [reset('bidir'), reset('bidir')], { failed: 1, of: 2, nothingReached: false, first: reset('bidir')[0] }],
    ['a detail of another form is no method', runs('forward', 'reverse'), [['a detail of another form', 'other'], ['mystery failed: x', 'refused']],
      { failed: 0, of: 2, nothingReached: false, first: '' }],
    ['nothing at all', null, null, { failed: 0, of: 0, nothingReached: false, first: '' }],
  ];
  for (const [name, given, steps, want] of cases) {
    const details = steps && steps.map(([detail]) => detail);
    const kinds = steps && steps.map(([, kind]) => kind);
    assert.deepEqual(passOutcome(given, details, kinds), want, name);
  }
});
