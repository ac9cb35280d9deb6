// The roster and its merge, the Links list, the typed address and the "This computer" pane.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launch, close, openPage, fixture, LAB } from './harness.mjs';

before(launch);
after(close);

const HOLD = { hold: true };
const LAB_UNIT = LAB.scan.units[0];
// The lab's unit asked on a port where nothing listens: the connect was refused.
const REFUSED = fixture('lab/check_target-refused.json');
const unit = (ip, over = {}) => ({ ip, hostname: '', model: '', via: ['10.0.0.1'], instance: null, iperf_open: true, source: 'iperf3', ...over });
const scanOf = (units, over = {}) => ({ ok: { interfaces: LAB.scan.interfaces, units, notes: [], ...over } });

// Settles the pending `check_target` for `target`, whatever its place among the others.
const answerCheck = (p, target, spec) => p.eval(([t, s]) => {
  const i = __fake.pending.findIndex((c) => c.name === 'check_target' && c.args.target === t);
  if (i < 0) return false;
  const [call] = __fake.pending.splice(i, 1);
  if (s.err !== undefined) call.reject(s.err);
  else call.resolve(s.ok);
  return true;
}, [target, spec]);
const typeTarget = (p, typed) => p.eval((t) => { document.getElementById('tgt-in').value = t; document.getElementById('tgt-go').click(); }, typed);

// Runs the discovery loop's next scan with `answer`.
async function nextScan(p, answer) {
  await p.queue('scan', answer);
  await p.tick(20000);
}

test('discovery texts: the loop, the scan steps, a failure that stays, steps ignored while measuring', async () => {
  const p = await openPage({ answers: { scan: HOLD } });
  try {
    assert.equal(await p.text('sl-act'), 'Looking for Vexa units on every link');
    assert.equal(await p.eval(() => document.getElementById('units-cycle').classList.contains('is-busy')), true);
    for (const step of fixture('lab/scan-step.json')) {
      await p.emit('scan-step', step);
      assert.equal(await p.text('sl-act'), step);
      assert.equal(await p.hidden('sl-spin'), true);
    }
    await p.answer('scan', { ok: LAB.scan });
    assert.equal(await p.text('sl-act'), 'Idle. Pick a unit to measure it.');
    assert.equal(await p.eval(() => document.getElementById('units-cycle').classList.contains('is-busy')), false);
    assert.equal(await p.text('units-age'), '12:00:00');

    await p.tick(20000);
    await p.answer('scan', { err: 'GetAdaptersAddresses failed: boom' });
    assert.equal(await p.text('sl-act'), 'Discovery failed: GetAdaptersAddresses failed: boom');
    assert.equal(await p.text('units-age'), '12:00:20');
    await p.tick(19000);
    assert.equal(await p.text('sl-act'), 'Discovery failed: GetAdaptersAddresses failed: boom', 'stays until the next scan');
    // No miss is counted for a failed scan.
    assert.deepEqual((await p.units()).map((u) => u.classes), [[]]);

    await p.tick(1000);
    await p.use((ui) => { ui.state.measuring = true; ui.setAct('Measuring 10.231.7.2', true); });
    await p.emit('scan-step', 'Asking each adapter for Vexa units');
    assert.equal(await p.text('sl-act'), 'Measuring 10.231.7.2', 'a measurement owns the line');
    await p.answer('scan', { err: 'boom' });
    assert.equal(await p.text('sl-act'), 'Discovery failed: boom', 'a failure is written all the same');
    await p.tick(20000);
    assert.equal(await p.text('sl-act'), 'Discovery failed: boom', 'no "Looking for" while measuring');
    await p.answer('scan', { ok: LAB.scan });
    assert.equal(await p.text('sl-act'), 'Discovery failed: boom', 'no "Idle" while measuring');
  } finally {
    await p.close();
  }
});

test('merge: kept names, three misses, the selected and the typed unit stay', async () => {
  const p = await openPage({ answers: { scan: scanOf([LAB_UNIT, unit('10.0.0.7', { hostname: 'b', iperf_open: false, source: 'vexa' })]) } });
  try {
    await p.tick(0);
    assert.deepEqual((await p.units()).map((u) => [u.ip, u.host, u.tail, u.led]),
      [['10.231.7.2', 'lab-nas', 'disc + sweep', 'up'], ['10.0.0.7', 'b', 'no iperf3', 'warn']]);
    assert.equal(await p.html('cap-units-v'), '<b>1</b>/2');
    assert.equal(await p.html('cap-links-v'), '<b>1</b>');

    // An empty host name and model keep what is shown, a null instance keeps the instance;
    // a changed iperf_open moves the row to its group at once.
    await nextScan(p, scanOf([{ ...LAB_UNIT, hostname: '', model: '', instance: null, iperf_open: false, source: 'vexa' },
      unit('10.0.0.7', { hostname: '', iperf_open: true })]));
    assert.deepEqual((await p.units()).map((u) => [u.ip, u.host, u.model, u.tail, u.title]), [
      ['10.0.0.7', 'b', '', 'port sweep', 'b — 10.0.0.7'],
      ['10.231.7.2', 'lab-nas', 'VX-4200', 'no iperf3', 'lab-nas — 10.231.7.2 — VX-4200 — lab-instance'],
    ]);

    // Select 10.0.0.7 and type 10.0.0.9 (not open): then three empty scans.
    await p.queue('check_target', { ok: { ...REFUSED, ip: '10.0.0.9' } });
    await p.eval(() => document.querySelector('#units .urow[data-ip="10.0.0.7"]').click());
    await p.eval(() => { document.getElementById('tgt-in').value = '10.0.0.9'; document.getElementById('tgt-go').click(); });
    assert.equal(await p.use((ui) => ui.state.sel), '10.0.0.9');
    await p.eval(() => document.querySelector('#units .urow[data-ip="10.0.0.7"]').click());

    await nextScan(p, scanOf([]));
    let rows = await p.units();
    assert.deepEqual(rows.map((u) => [u.ip, u.tail, u.led, u.classes]), [
      ['10.0.0.7', 'seen 20s ago', 'up', ['is-sel', 'is-stale']],
      ['10.0.0.9', 'no iperf3', 'warn', []],
      ['10.231.7.2', 'seen 20s ago', 'wait', ['is-stale']],
    ]);
    const look = await p.eval(() => {
      const row = document.querySelector('#units .urow.is-sel');
      return [getComputedStyle(row).opacity, getComputedStyle(row.querySelector('.u-tail')).color, getComputedStyle(row).borderLeftWidth];
    });
    assert.deepEqual(look, ['0.45', 'rgb(230, 160, 32)', '2px'], 'selected and stale: the selection at 45 % with a warn tail');
    await p.tick(5000);
    assert.equal((await p.units())[0].tail, 'seen 25s ago', 'the 5 s redraw keeps ages true');

    await nextScan(p, scanOf([]));
    await nextScan(p, scanOf([]));
    rows = await p.units();
    assert.deepEqual(rows.map((u) => [u.ip, u.tail]), [['10.0.0.7', 'seen 1m ago'], ['10.0.0.9', 'no iperf3']],
      'the third miss drops the unit that is neither selected nor typed');
    assert.equal(await p.html('cap-units-v'), '<b>1</b>/2');

    // Once no longer selected, the next scan that misses it removes it.
    await p.eval(() => document.querySelector('#units .urow[data-ip="10.0.0.9"]').click());
    await nextScan(p, scanOf([]));
    assert.deepEqual((await p.units()).map((u) => u.ip), ['10.0.0.9']);
    // A scan that reports the typed unit merges it and it goes on reading "by address".
    await nextScan(p, scanOf([unit('10.0.0.9', { hostname: 'typed', source: 'vexa+iperf3' })]));
    assert.deepEqual((await p.units()).map((u) => [u.host, u.tail, u.led]), [['typed', 'by address', 'up']]);
    await nextScan(p, scanOf([]));
    assert.deepEqual((await p.units()).map((u) => [u.tail, u.classes]), [['by address', ['is-sel']]], 'a typed unit gains no miss');
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('order: open units first, then by address part by part', async () => {
  const ips = ['10.0.0.100', '10.0.0.10', '10.0.0.9', '10.0.0.2'];
  const units = [...ips.map((ip) => unit(ip, { iperf_open: false })), ...ips.map((ip) => unit(ip.replace('10.0.0', '10.0.1')))];
  const p = await openPage({ answers: { scan: scanOf(units) } });
  try {
    assert.deepEqual((await p.units()).map((u) => u.ip), [
      '10.0.1.2', '10.0.1.9', '10.0.1.10', '10.0.1.100', '10.0.0.2', '10.0.0.9', '10.0.0.10', '10.0.0.100',
    ]);
    assert.equal(await p.html('cap-units-v'), '<b>4</b>/8');
  } finally {
    await p.close();
  }
});

test('source words, and "no iperf3" for a closed unit whatever its source', async () => {
  const cases = [
    ['vexa', true, 'discovery'], ['iperf3', true, 'port sweep'], ['vexa+iperf3', true, 'disc + sweep'],
    ['  odd source  ', true, 'odd source'], ['constructor', true, 'constructor'], ['vexa+iperf3', false, 'no iperf3'],
    ['vexa', false, 'no iperf3'],
  ];
  const units = cases.map(([source, open], i) => unit(`10.0.${open ? 1 : 2}.${i + 1}`, { source, iperf_open: open }));
  const p = await openPage({ answers: { scan: scanOf(units) } });
  try {
    const tails = Object.fromEntries((await p.units()).map((u) => [u.ip, u.tail]));
    cases.forEach(([source, open, word], i) => assert.equal(tails[`10.0.${open ? 1 : 2}.${i + 1}`], word, source));
  } finally {
    await p.close();
  }
});

test('a hostile unit: markup in host name, model and instance shows as text and runs nothing', async () => {
  const evil = '<img src=x onerror="window.ran=1"><script>window.ran=1</script>';
  const p = await openPage({ answers: { scan: scanOf([unit('10.0.0.66', { hostname: evil, model: `"'&${evil}`, instance: evil })], { notes: [evil] }) } });
  try {
    const [row] = await p.units();
    assert.equal(row.host, evil);
    assert.equal(row.model, `"'&${evil}`);
    assert.equal(row.title, `${evil} — 10.0.0.66 — "'&${evil} — ${evil}`);
    assert.equal(await p.text('units-note'), evil);
    await p.eval(() => document.querySelector('#units .urow').click());
    assert.deepEqual([await p.text('who-host'), await p.text('who-model'), await p.text('who-inst')], [evil, `"'&${evil}`, evil]);
    await p.tick(1000);
    assert.deepEqual(await p.eval(() => [document.querySelectorAll('main img, aside img, main script, aside script').length, window.ran === 1]), [0, false]);
    assert.deepEqual(await p.eval(() => __fake.violations), []);
  } finally {
    await p.close();
  }
});

test('odd scan answers: missing lists count as empty, records without an address are skipped, notes join', async () => {
  const p = await openPage({ answers: { scan: { ok: {} } } });
  try {
    assert.equal(await p.text('sl-act'), 'Idle. Pick a unit to measure it.');
    assert.deepEqual(await p.units(), []);
    assert.deepEqual([await p.hidden('units-empty'), await p.hidden('units-note'), await p.html('cap-units-v')], [false, true, '<b>0</b>']);
    await nextScan(p, { ok: { units: [null, 7, 'x', { hostname: 'no ip' }, unit('10.0.0.5')], notes: ['lan0: bind failed', 'lan1: bind failed'], interfaces: [] } });
    assert.deepEqual((await p.units()).map((u) => u.ip), ['10.0.0.5']);
    assert.deepEqual([await p.hidden('units-empty'), await p.hidden('units-note'), await p.text('units-note')],
      [true, false, 'lan0: bind failed · lan1: bind failed']);
    assert.equal(await p.html('cap-links-v'), '<b>1</b>', 'a scan without interfaces leaves the count');
    await nextScan(p, { ok: null });
    assert.equal(await p.hidden('units-note'), true);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('typed address: the port rule, IPv6 refused, host names listed unmeasured, check failures', async () => {
  // [typed, host added, port afterwards, check answer, tail and LED of its row]
  const NAMED = ['not measured', 'wait'];
  const cases = [
    ['  10.0.0.5:5202 ', '10.0.0.5', 5202, { ok: { iperf_open: true } }, ['by address', 'up']],
    ['10.0.0.6:0', '10.0.0.6:0', 5202, { ok: { iperf_open: false } }, NAMED],
    ['10.0.0.7:99999', '10.0.0.7:99999', 5202, { ok: { iperf_open: false } }, NAMED],
    ['10.0.0.8:abc', '10.0.0.8:abc', 5202, { ok: { iperf_open: false } }, NAMED],
    [':5203', ':5203', 5202, { ok: { iperf_open: false } }, NAMED],
    ['10.0.0.9: 5204x', '10.0.0.9', 5204, { ok: { iperf_open: true } }, ['by address', 'up']],
    ['nas.lan', 'nas.lan', 5204, { err: 'cannot resolve nas.lan' }, NAMED],
    ['10.0.0.10', '10.0.0.10', 5204, { ok: null }, ['no iperf3', 'warn']],
  ];
  const p = await openPage({ answers: { check_target: HOLD } });
  try {
    for (const [typed, host, port, answer, shown] of cases) {
      await p.eval((t) => { document.getElementById('tgt-in').value = t; document.getElementById('tgt-go').click(); }, typed);
      assert.equal(await p.text('sl-act'), 'Checking ' + host, typed);
      assert.deepEqual((await p.callsOf('check_target')).at(-1), { target: host, port }, typed);
      // A new port also checks the units typed before: this answer is the typed host's.
      assert.equal(await answerCheck(p, host, answer), true, typed);
      const row = (await p.units()).find((u) => u.ip === host);
      assert.deepEqual([row.host, row.tail, row.led], [host, ...shown], typed);
      assert.deepEqual([await p.use((ui) => ui.state.sel), await p.use((ui) => ui.state.port), await p.eval(() => document.getElementById('tgt-in').value)],
        [host, port, ''], typed);
      assert.equal(await p.hidden('run'), false);
    }
    // The new port goes with every later scan.
    await p.queue('scan', { ok: LAB.scan });
    await p.tick(20000);
    assert.deepEqual((await p.callsOf('scan')).at(-1), { port: 5204, sweepSubnets: true });

    for (const typed of ['fe80::1', '[fe80::1]:5201', '[::1]']) {
      const before = (await p.callsOf('check_target')).length;
      await p.eval((t) => { document.getElementById('tgt-in').value = t; document.getElementById('tgt-in').form.requestSubmit(); }, typed);
      assert.deepEqual([await p.text('sl-act'), await p.eval(() => document.getElementById('tgt-in').value)], ['IPv6 is not supported yet', typed]);
      assert.equal((await p.callsOf('check_target')).length, before, typed);
      assert.equal(await p.hidden('sl-spin'), true);
    }
    // An empty text does nothing; the page never navigates.
    await p.eval(() => { document.getElementById('tgt-in').value = '   '; document.getElementById('tgt-go').click(); });
    assert.equal(await p.text('sl-act'), 'IPv6 is not supported yet');
    assert.equal(p.page.url(), 'https://pathlume.test/index.html');

    // Typing a known unit replaces its entry by a typed one, keeping the selection.
    await p.queue('check_target', { ok: { iperf_open: true } });
    await p.eval(() => { document.getElementById('tgt-in').value = '10.231.7.2'; document.getElementById('tgt-go').click(); });
    await p.answer('check_target', { ok: { iperf_open: true } });
    const lab = (await p.units()).find((u) => u.ip === '10.231.7.2');
    assert.deepEqual([lab.host, lab.model, lab.tail, lab.classes], ['10.231.7.2', '', 'by address', ['is-sel']]);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

// The program's own table of target texts: the page refuses exactly what the program does,
// with the same words.
const FORMS = JSON.parse(readFileSync(new URL('../fixtures/targets/forms.json', import.meta.url), 'utf8'));
const refusalOf = (t) => FORMS.refusal.replace('{}', t);

test('typed address: ambiguous IPv4 number forms are refused before any call, blanks around the port are not the host', async () => {
  const p = await openPage({ answers: { check_target: { ok: { iperf_open: true } } } });
  try {
    const rows = (await p.units()).length;
    const typedForms = FORMS.cases.filter((c) => c.refused && c.text === c.text.trim()).map((c) => [c.text, c.text]);
    typedForms.push(['010.231.007.002:5202', '010.231.007.002'], [' 0x0a.231.7.2 : 5203 ', '0x0a.231.7.2']);
    for (const [typed, host] of typedForms) {
      await p.eval((t) => { document.getElementById('tgt-in').value = t; document.getElementById('tgt-go').click(); }, typed);
      assert.deepEqual(
        [await p.text('sl-act'), await p.eval(() => document.getElementById('tgt-in').value), await p.use((ui) => ui.state.port)],
        [refusalOf(host), typed, 5201], typed);
      assert.equal(await p.hidden('sl-spin'), true, typed);
    }
    assert.deepEqual(await p.callsOf('check_target'), []);
    assert.equal((await p.units()).length, rows);
    // The refusal answers the person: a scan step does not replace it at once.
    await p.emit('scan-step', 'Sweeping 10.231.7.0/24');
    assert.equal(await p.text('sl-act'), refusalOf('0x0a.231.7.2'));

    await p.eval(() => { document.getElementById('tgt-in').value = '10.231.7.2 : 5202'; document.getElementById('tgt-go').click(); });
    assert.deepEqual(await p.callsOf('check_target'), [{ target: '10.231.7.2', port: 5202 }]);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('keyboard: Enter and Space on a focused row select it; a rebuild keeps the focus', async () => {
  const p = await openPage({ answers: { scan: scanOf([unit('10.0.0.2'), unit('10.0.0.3')]) } });
  try {
    await p.page.focus('#units .urow[data-ip="10.0.0.3"]');
    await p.page.keyboard.press('Enter');
    assert.equal(await p.use((ui) => ui.state.sel), '10.0.0.3');
    await p.eval(() => document.querySelector('#units .urow[data-ip="10.0.0.2"]').focus());
    await p.page.keyboard.press(' ');
    assert.equal(await p.use((ui) => ui.state.sel), '10.0.0.2');
    assert.deepEqual((await p.units()).map((u) => u.selected), ['true', 'false']);
    assert.equal(await p.eval(() => document.activeElement.dataset.ip), '10.0.0.2');
    assert.equal(await p.eval(() => document.getElementById('rail').scrollTop), 0, 'Space did not scroll');
  } finally {
    await p.close();
  }
});

test('a rebuild leaves the rail where it was scrolled, and a click pressed across it still selects', async () => {
  const many = Array.from({ length: 40 }, (_, i) => unit(`10.0.1.${i + 1}`));
  const p = await openPage({ answers: { scan: scanOf(many) } });
  try {
    await p.eval(() => document.querySelector('#units .urow[data-ip="10.0.1.1"]').focus());
    const scrolled = await p.eval(() => {
      const rail = document.getElementById('rail');
      rail.scrollTop = rail.scrollHeight;
      return rail.scrollTop;
    });
    assert.ok(scrolled > 0, 'the rail overflows');
    assert.deepEqual(await p.use((ui) => {
      ui.renderUnits();
      return [document.getElementById('rail').scrollTop, document.activeElement.dataset.ip];
    }), [scrolled, '10.0.1.1']);

    // The five-second redraw can replace the rows between a press and its release.
    const box = await p.page.locator('#units .urow[data-ip="10.0.1.30"]').boundingBox();
    await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await p.page.mouse.down();
    await p.use((ui) => ui.renderUnits());
    await p.page.mouse.up();
    assert.equal(await p.use((ui) => ui.state.sel), '10.0.1.30');
  } finally {
    await p.close();
  }
});

const NIC = (over) => ({
  alias: 'lan0', driver_version: null, hub_siblings: [], ipv4: '10.0.0.1', is_usb: false, link_speed: '1 Gbps',
  name: 'Intel I219-V', parent_name: null, prefix: 24, received_discarded: null, settings: [['MTU', '1500']], ...over,
});
const ADAPTERS = [
  { iface: { alias: 'lan0', ipv4: '10.0.0.1', prefix: 24 }, nic: NIC({}) },
  { iface: { alias: 'usb0', ipv4: '192.168.8.2', prefix: 24 },
    nic: NIC({ alias: 'usb0', name: 'AX88179 Gigabit', ipv4: '192.168.8.2', is_usb: true, parent_name: 'USB Root Hub (USB 3.0)',
      hub_siblings: ['USB Keyboard', 'Webcam <i>HD</i>'], link_speed: '2.5 Gbps', driver_version: '3.2.1', received_discarded: 17,
      settings: [['MTU', '9000'], ['Jumbo', 'on']] }) },
  { iface: { alias: 'usb1', ipv4: '192.168.9.2', prefix: 0 }, nic: NIC({ alias: 'usb1', ipv4: '192.168.9.2', is_usb: true, link_speed: null, prefix: 30 }) },
  { iface: { alias: 'wlan0', ipv4: '172.16.0.5', prefix: 16 }, nic: null },
  { iface: { alias: 'lan9', ipv4: '', prefix: 0 }, nic: NIC({ alias: '', name: 'eth9', ipv4: '', prefix: 0, link_speed: '100 Mbps' }) },
];

test('Links: one row per adapter with its speed, address, where it hangs and a tooltip', async () => {
  // No scan answers: each would bring links of its own, and the list would be asked again.
  const p = await openPage({ answers: { adapters: { ok: ADAPTERS }, scan: HOLD } });
  try {
    const rows = await p.eval(() => [...document.querySelectorAll('#links .nrow')].map((r) => [
      r.querySelector('.led').dataset.led, r.querySelector('.n-name').textContent, r.querySelector('.n-speed').textContent,
      r.querySelector('.n-addr').textContent, r.querySelector('.n-where').textContent, r.querySelector('.n-where').className, r.title,
    ]));
    assert.deepEqual(rows, [
      ['up', 'lan0', '1 Gbps', '10.0.0.1', 'internal', 'n-where', 'Intel I219-V'],
      ['up', 'usb0', '2.5 Gbps', '192.168.8.2', 'hub +2', 'n-where is-shared',
        'AX88179 Gigabit — on USB Root Hub (USB 3.0) — shares it with USB Keyboard, Webcam <i>HD</i>'],
      ['up', 'usb1', '', '192.168.9.2', 'USB', 'n-where', 'Intel I219-V'],
      ['up', 'wlan0', '', '172.16.0.5', 'internal', 'n-where', ''],
      ['wait', 'eth9', '100 Mbps', 'no address', 'internal', 'n-where', 'eth9'],
    ]);
    assert.equal(await p.html('cap-links-v'), '<b>5</b>');
    assert.equal(await p.eval(() => getComputedStyle(document.querySelector('#links .is-shared')).color), 'rgb(230, 160, 32)');
    // A failed reload leaves the list and the count; the 60 s reload replaces them.
    await p.queue('adapters', { err: 'GetAdaptersAddresses failed: boom' }, { ok: ADAPTERS.slice(0, 1) });
    await p.tick(60000);
    assert.equal(await p.eval(() => document.querySelectorAll('#links .nrow').length), 5);
    await p.tick(60000);
    assert.equal(await p.eval(() => document.querySelectorAll('#links .nrow').length), 1);
    assert.equal(await p.html('cap-links-v'), '<b>1</b>');
  } finally {
    await p.close();
  }
});

test('an adapter with three addresses: each link its own address, one card with an address row each', async () => {
  // Recorded in the lab with its second link up: lan1 holds 10.231.8.1/25, 10.231.9.1/30 and
  // 10.231.10.0/31, and each of its entries carries the adapter's first address in `nic`.
  const extra = fixture('lab/adapters-extra.json');
  const p = await openPage({ answers: { adapters: { ok: extra }, scan: { ok: { ...LAB.scan, interfaces: extra.map((e) => e.iface) } } } });
  try {
    const rows = await p.eval(() => [...document.querySelectorAll('#links .nrow')].map((r) => [
      r.querySelector('.n-name').textContent, r.querySelector('.n-addr').textContent, r.querySelector('.n-speed').textContent]));
    assert.deepEqual(rows, [['lan0', '10.231.7.1', '10 Gbps'], ['lan1', '10.231.8.1', '10 Gbps'], ['lan1', '10.231.9.1', '10 Gbps'],
      ['lan1', '10.231.10.0', '10 Gbps']]);
    assert.equal(await p.html('cap-links-v'), '<b>4</b>', 'LINKS counts the links');
    await p.eval(() => document.getElementById('btn-here').click());
    const pane = await p.eval(() => ({
      chip: document.querySelector('#here-pane .who .chip').textContent,
      cards: [...document.querySelectorAll('#here-pane .hp-nic')].map((card) => [card.querySelector('.hp-name').textContent,
        ...[...card.querySelectorAll('.hp-row')].map((r) => `${r.querySelector('.hp-k').textContent}=${r.querySelector('.hp-v').textContent}`)]),
    }));
    assert.deepEqual(pane, {
      chip: '2 adapters',
      cards: [
        ['lan0', 'address=10.231.7.1/24', 'adapter=lan0', 'driver=not reported', 'bus=internal', 'MTU=1500'],
        ['lan1', 'address=10.231.8.1/25', 'address=10.231.9.1/30', 'address=10.231.10.0/31', 'adapter=lan1', 'driver=not reported',
          'bus=internal', 'MTU=1500'],
      ],
    });
    await p.screenshot('here-pane-three-addresses');
  } finally {
    await p.close();
  }
});

test('"This computer": its rows per adapter, toggling, and a selection that hides it', async () => {
  const p = await openPage({ answers: { adapters: { ok: ADAPTERS } } });
  try {
    await p.eval(() => document.querySelector('#units .urow').click());
    assert.equal(await p.use((ui) => ui.state.sel), '10.231.7.2');
    await p.eval(() => document.getElementById('btn-here').click());
    const pane = await p.eval(() => {
      const pane = document.getElementById('here-pane');
      return {
        inMain: pane.parentElement.id,
        cls: pane.className,
        head: [pane.querySelector('.who .who-ip').textContent, pane.querySelector('.who .chip').textContent,
          !!pane.querySelector('.who svg.hp-flag use')],
        listener: pane.querySelector('.hp-listener').textContent,
        note: pane.querySelector('.hp-note').textContent,
        cards: [...pane.querySelectorAll('.hp-nic')].map((card) => [
          card.querySelector('.hp-h').firstChild.textContent, card.querySelector('.hp-speed').textContent,
          ...[...card.querySelectorAll('.hp-row')].map((r) => `${r.querySelector('.hp-k').textContent}=${r.querySelector('.hp-v').textContent}` +
            (r.querySelector('.hp-v').classList.contains('is-warn') ? ' (warn)' : '')),
        ]),
      };
    });
    assert.deepEqual(pane, {
      inMain: 'main',
      cls: 'here-pane',
      head: ['This computer', '5 adapters', true],
      listener: 'listener 5201 blocked from outside',
      note: 'A NAS on any reachable segment can measure towards this machine while the listener is up. Nothing has to be started here for that to work.',
      cards: [
        ['lan0', '1 Gbps', 'address=10.0.0.1/24', 'adapter=Intel I219-V', 'driver=not reported', 'bus=internal', 'MTU=1500'],
        ['usb0', '2.5 Gbps', 'address=192.168.8.2/24', 'adapter=AX88179 Gigabit', 'driver=3.2.1', 'bus=USB',
          'hangs off=USB Root Hub (USB 3.0)', 'shares it with=USB Keyboard, Webcam <i>HD</i> (warn)', 'receive discards=17',
          'MTU=9000', 'Jumbo=on'],
        ['usb1', 'no link', 'address=192.168.9.2', 'adapter=Intel I219-V', 'driver=not reported', 'bus=USB', 'MTU=1500'],
        ['wlan0', 'no link', 'address=172.16.0.5/16', 'adapter=', 'driver=not reported', 'bus=internal'],
        ['eth9', '100 Mbps', 'address=none', 'adapter=eth9', 'driver=not reported', 'bus=internal', 'MTU=1500'],
      ],
    });
    // The pane's listener line follows the poll while it is open, as the status line does.
    await p.queue('server_status', { ok: { ...LAB.server_status, state: 'listening', detail: null } });
    await p.tick(3000);
    assert.deepEqual([await p.text('sl-listener'), await p.text('hp-listener')], ['listener 5201 reachable', 'listener 5201 reachable']);
    await p.queue('server_status', { err: 'listener lock failed' });
    await p.tick(3000);
    assert.equal(await p.text('hp-listener'), 'listener unavailable');
    const view = () => p.use((ui) => ({
      sel: ui.state.sel,
      on: document.getElementById('btn-here').classList.contains('is-on'),
      pane: !document.getElementById('here-pane').hidden,
      run: !document.getElementById('run').hidden,
      empty: !document.getElementById('empty-main').hidden,
      selectedRows: document.querySelectorAll('#units .is-sel').length,
    }));
    assert.deepEqual(await view(), { sel: null, on: true, pane: true, run: false, empty: false, selectedRows: 0 });
    await p.eval(() => document.getElementById('btn-here').click());
    assert.deepEqual(await view(), { sel: null, on: false, pane: false, run: false, empty: true, selectedRows: 0 });
    await p.eval(() => document.getElementById('btn-here').click());
    await p.eval(() => document.querySelector('#units .urow').click());
    assert.deepEqual(await view(), { sel: '10.231.7.2', on: false, pane: false, run: true, empty: false, selectedRows: 1 });
    // The pane is built once and rebuilt from the links of the moment. No scan answers meanwhile:
    // its links would differ from the list's and have it asked again.
    await p.eval(() => { __fake.answers.scan = { hold: true }; });
    await p.queue('adapters', { ok: [] });
    await p.tick(60000);
    await p.eval(() => document.getElementById('btn-here').click());
    assert.deepEqual(await p.eval(() => [document.querySelectorAll('#here-pane').length, document.querySelector('#here-pane .chip').textContent,
      [...document.querySelectorAll('#here-pane .hp-note')].map((n) => n.textContent).at(-1), document.querySelectorAll('#here-pane .hp-nic').length]),
    [1, '0 adapters', 'No adapter with a usable address.', 0]);
  } finally {
    await p.close();
  }
});

const rowOf = async (p, ip) => (await p.units()).find((u) => u.ip === ip);

test('a change of port checks every typed unit again on the new port; until then none claims to be open', async () => {
  const p = await openPage({ answers: { check_target: HOLD } });
  try {
    for (const ip of ['10.231.8.3', '10.231.8.4', '10.231.8.5']) {
      await typeTarget(p, ip);
      assert.equal(await answerCheck(p, ip, { ok: { iperf_open: ip !== '10.231.8.5' } }), true, ip);
    }
    assert.deepEqual([(await rowOf(p, '10.231.8.3')).led, (await rowOf(p, '10.231.8.5')).led], ['up', 'warn']);

    await typeTarget(p, '10.0.0.5:5202');
    const checks = (await p.callsOf('check_target')).slice(3);
    assert.deepEqual(checks.map((c) => [c.target, c.port]).sort(), [['10.0.0.5', 5202], ['10.231.8.3', 5202], ['10.231.8.4', 5202], ['10.231.8.5', 5202]]);
    for (const ip of ['10.231.8.3', '10.231.8.4', '10.231.8.5']) {
      const row = await rowOf(p, ip);
      assert.deepEqual([row.led, row.tail], ['wait', 'checking'], `${ip} makes no claim while it is checked`);
    }
    await answerCheck(p, '10.231.8.3', { ok: { iperf_open: false } });
    await answerCheck(p, '10.231.8.4', { err: 'cannot connect' });
    await answerCheck(p, '10.231.8.5', { ok: { iperf_open: true } });
    await answerCheck(p, '10.0.0.5', { ok: { iperf_open: true } });
    const seen = (await p.units()).map((u) => [u.ip, u.led, u.tail]);
    // The lab's unit was found by a scan, not typed: the next scan checks it on the new port.
    assert.deepEqual(seen, [['10.0.0.5', 'up', 'by address'], ['10.231.7.2', 'up', 'disc + sweep'], ['10.231.8.5', 'up', 'by address'],
      ['10.231.8.3', 'warn', 'no iperf3'], ['10.231.8.4', 'warn', 'no iperf3']]);

    // The same port again is no change: nothing is checked again.
    await typeTarget(p, '10.0.0.6:5202');
    assert.deepEqual((await p.callsOf('check_target')).slice(7).map((c) => c.target), ['10.0.0.6']);
    await answerCheck(p, '10.0.0.6', { ok: { iperf_open: false } });
    // An answer for a port given up meanwhile is not shown: the newer check's is.
    await typeTarget(p, '10.0.0.7:5203');
    await typeTarget(p, '10.0.0.8:5204');
    await answerCheck(p, '10.231.8.5', { ok: { iperf_open: false } });
    assert.deepEqual([(await rowOf(p, '10.231.8.5')).led, (await rowOf(p, '10.231.8.5')).tail], ['wait', 'checking'], 'the 5203 answer');
    await answerCheck(p, '10.231.8.5', { ok: { iperf_open: true } });
    assert.deepEqual([(await rowOf(p, '10.231.8.5')).led, (await p.callsOf('check_target')).at(-1).port], ['up', 5204]);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('retyping the selected unit: the header follows its entry, and the next scan fills both back', async () => {
  const p = await openPage();
  try {
    const header = () => p.eval(() => ['who-ip', 'who-host', 'who-model', 'who-inst'].map((id) => {
      const node = document.getElementById(id);
      return node.hidden ? null : node.textContent;
    }));
    await p.eval(() => document.querySelector('#units .urow[data-ip="10.231.7.2"]').click());
    assert.deepEqual(await header(), ['10.231.7.2', 'lab-nas', 'VX-4200', 'lab-instance']);
    await typeTarget(p, '10.231.7.2');
    await p.until(() => document.getElementById('tgt-in').value === '', undefined, 'the typed entry');
    assert.deepEqual(await header(), ['10.231.7.2', '', null, null]);
    assert.deepEqual((await rowOf(p, '10.231.7.2')).host, '10.231.7.2');
    await nextScan(p, { ok: LAB.scan });
    assert.deepEqual(await header(), ['10.231.7.2', 'lab-nas', 'VX-4200', 'lab-instance']);
    assert.equal(await p.attr('who-host', 'title'), 'lab-nas');
  } finally {
    await p.close();
  }
});

test('the refusal of an odd number form reads whole beside the field at 1180 and 900 px, until the text changes', async () => {
  for (const width of [1180, 900]) {
    const p = await openPage({ width });
    try {
      // The status line at its fullest: a pass answered, its version and time stamp shown, the rest counting down.
      await p.eval(() => document.querySelector('#units .urow').click());
      await p.answer('probe', { ok: fixture('probe/two-methods.json') });
      await typeTarget(p, '010.231.007.002');
      const why = await p.eval(() => {
        const node = document.getElementById('tgt-why');
        const box = node.getBoundingClientRect();
        const onTop = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return {
          shown: !node.hidden && box.height > 0, text: node.textContent, whole: node.scrollWidth <= node.clientWidth && node.scrollHeight <= node.clientHeight,
          inside: box.left >= 0 && box.right <= innerWidth && box.bottom <= innerHeight, onTop: node.contains(onTop),
        };
      });
      assert.deepEqual(why, { shown: true, text: refusalOf('010.231.007.002'), whole: true, inside: true, onTop: true }, `${width} px`);
      await p.screenshot(`refusal-${width}`);
      // A change of the text takes it away; so does the next submit.
      await p.page.focus('#tgt-in');
      await p.page.keyboard.press('Backspace');
      assert.equal(await p.hidden('tgt-why'), true, `${width} px: edited`);
      await typeTarget(p, '10.231.1812');
      assert.equal(await p.text('tgt-why'), refusalOf('10.231.1812'));
      await typeTarget(p, '10.231.7.2');
      assert.equal(await p.hidden('tgt-why'), true, `${width} px: a plain address`);
    } finally {
      await p.close();
    }
  }
});

test('Links follow the scan\'s links at once, and the header says when its adapter is no longer one of them', async () => {
  const p = await openPage({ answers: { scan: HOLD } });
  try {
    await p.answer('scan', { ok: LAB.scan });
    await p.eval(() => document.querySelector('#units .urow').click());
    const header = () => p.eval(() => [document.getElementById('who-alias').textContent, document.getElementById('who-ceil').textContent,
      document.getElementById('who-via').classList.contains('is-gone')]);
    const links = () => p.eval(() => [document.getElementById('cap-links-v').innerHTML,
      [...document.querySelectorAll('#links .nrow .n-name')].map((n) => n.textContent)]);
    await p.until(() => document.getElementById('who-ceil').textContent !== '', undefined, 'the route');
    assert.deepEqual(await header(), ['lan0', '10 Gbps negotiated', false]);
    const asked = async () => (await p.callsOf('adapters')).length;
    const before = await asked();

    // The same links as the list: nothing is asked.
    await p.tick(20000);
    await p.answer('scan', { ok: LAB.scan });
    assert.equal(await asked(), before);

    // The only link goes down.
    await p.queue('adapters', { ok: [] });
    await p.tick(20000);
    await p.answer('scan', { ok: { ...LAB.scan, interfaces: [], units: [] } });
    assert.equal(await asked(), before + 1, 'asked at once, not at the next minute');
    assert.deepEqual(await links(), ['<b>0</b>', []]);
    assert.deepEqual(await header(), ['lan0', 'no longer a usable link', true]);
    assert.deepEqual(await p.eval(() => getComputedStyle(document.querySelector('#who-alias')).opacity), '0.5');

    // It comes back.
    await p.tick(20000);
    await p.answer('scan', { ok: LAB.scan });
    assert.equal(await asked(), before + 2);
    assert.deepEqual(await links(), ['<b>1</b>', ['lan0']]);
    assert.deepEqual(await header(), ['lan0', '10 Gbps negotiated', false]);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('a link event: the Links list, the header and a typed unit follow at once, without a scan or the minute\'s reload', async () => {
  const silent = { ...fixture('lab/check_target-silent.json'), ip: '10.231.7.2' };
  const steps = [
    { change: 'the link goes down', adapters: [], check: silent, links: ['<b>0</b>', []], header: ['lan0', 'no longer a usable link', true],
      row: ['warn', 'no answer'] },
    { change: 'it comes back', adapters: LAB.adapters, check: LAB.check_target, links: ['<b>1</b>', ['lan0']],
      header: ['lan0', '10 Gbps negotiated', false], row: ['up', 'by address'] },
  ];
  const p = await openPage({ answers: { scan: HOLD, check_target: HOLD } });
  try {
    const header = () => p.eval(() => [document.getElementById('who-alias').textContent, document.getElementById('who-ceil').textContent,
      document.getElementById('who-via').classList.contains('is-gone')]);
    const links = () => p.eval(() => [document.getElementById('cap-links-v').innerHTML,
      [...document.querySelectorAll('#links .nrow .n-name')].map((n) => n.textContent)]);
    const row = async () => { const r = await rowOf(p, '10.231.7.2'); return [r.led, r.tail]; };
    await typeTarget(p, '10.231.7.2');
    await answerCheck(p, '10.231.7.2', { ok: LAB.check_target });
    await p.until(() => document.getElementById('who-ceil').textContent !== '', undefined, 'the route');
    assert.deepEqual(await row(), ['up', 'by address']);
    const scans = (await p.callsOf('scan')).length;
    for (const step of steps) {
      const asked = (await p.callsOf('adapters')).length;
      await p.queue('adapters', { ok: step.adapters });
      assert.equal(await p.emit('links-changed', null), 1, `${step.change}: the page listens`);
      await p.until((want) => document.getElementById('cap-links-v').innerHTML === want, step.links[0], `${step.change}: the links`);
      assert.deepEqual(await links(), step.links, step.change);
      assert.deepEqual(await header(), step.header, step.change);
      assert.deepEqual(await row(), ['wait', 'checking'], `${step.change}: the typed unit claims nothing until checked`);
      assert.equal(await answerCheck(p, '10.231.7.2', { ok: step.check }), true, `${step.change}: checked again`);
      assert.deepEqual(await row(), step.row, step.change);
      assert.equal((await p.callsOf('adapters')).length, asked + 1, step.change);
    }
    assert.equal((await p.callsOf('scan')).length, scans, 'no scan was needed');
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('a scan asked on the port given up meanwhile turns no row green; the next is asked at once on the new port', async () => {
  const p = await openPage({ answers: { scan: HOLD, check_target: HOLD } });
  try {
    await p.answer('scan', { ok: LAB.scan });
    await p.tick(20000);
    assert.deepEqual((await p.callsOf('scan')).map((c) => c.port), [5201, 5201]);
    // Typed during the scan: nothing listens on 5202.
    await typeTarget(p, '10.231.7.2:5202');
    await answerCheck(p, '10.231.7.2', { ok: REFUSED });
    assert.deepEqual([(await rowOf(p, '10.231.7.2')).led, (await rowOf(p, '10.231.7.2')).tail], ['warn', 'no iperf3']);
    // The scan asked on 5201 found the port open there.
    await p.answer('scan', { ok: LAB.scan });
    const row = await rowOf(p, '10.231.7.2');
    assert.deepEqual([row.led, row.tail, await p.html('cap-units-v')], ['warn', 'no iperf3', '<b>0</b>/1']);
    assert.deepEqual((await p.callsOf('scan')).map((c) => c.port), [5201, 5201, 5202], 'asked again without the 20 s pause');
    // The scan on 5202 is merged: the unit is there, its port closed.
    await p.answer('scan', { ok: { ...LAB.scan, units: [{ ...LAB_UNIT, iperf_open: false, source: 'vexa' }] } });
    assert.deepEqual([(await rowOf(p, '10.231.7.2')).host, (await rowOf(p, '10.231.7.2')).led], ['lab-nas', 'warn']);
    assert.deepEqual((await p.callsOf('scan')).length, 3, 'a scan on the port in use is followed by the pause');

    // A check answered for a port given up during it is asked again on the new one.
    await typeTarget(p, '10.0.0.5:5203');
    await typeTarget(p, '10.0.0.6:5204');
    await answerCheck(p, '10.0.0.5', { ok: { ...LAB.check_target, ip: '10.0.0.5', port: 5203 } });
    assert.deepEqual([(await rowOf(p, '10.0.0.5')).led, (await rowOf(p, '10.0.0.5')).tail], ['wait', 'checking'], 'the 5203 answer');
    assert.deepEqual((await p.callsOf('check_target')).filter((c) => c.target === '10.0.0.5').map((c) => c.port), [5203, 5204]);
    await answerCheck(p, '10.0.0.5', { ok: { ...REFUSED, ip: '10.0.0.5', port: 5204 } });
    assert.deepEqual([(await rowOf(p, '10.0.0.5')).led, (await rowOf(p, '10.0.0.5')).tail], ['warn', 'no iperf3']);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('a check that answers after a newer submission keeps what was typed since and leaves the selection to the newer one', async () => {
  const p = await openPage({ answers: { scan: HOLD, check_target: HOLD } });
  try {
    await typeTarget(p, '10.231.8.3');
    // Submitted while the first check is out; the person then starts typing a third.
    await typeTarget(p, '10.231.7.2:5202');
    await p.eval(() => { document.getElementById('tgt-in').value = '10.0.0'; });
    await answerCheck(p, '10.231.8.3', { ok: { ...LAB.check_target, ip: '10.231.8.3' } });
    assert.equal(await p.eval(() => document.getElementById('tgt-in').value), '10.0.0', 'what was typed since stays');
    assert.equal(await p.text('who-ip'), '–', 'the older check selects nothing');
    await answerCheck(p, '10.231.7.2', { ok: REFUSED });
    assert.equal(await p.text('who-ip'), '10.231.7.2', 'the newer submission is selected');
    assert.deepEqual([(await rowOf(p, '10.231.7.2')).led, (await rowOf(p, '10.231.7.2')).tail], ['warn', 'no iperf3']);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('what a typed unit\'s check found: a refusal has no iperf3, silence no answer, a host name is not measured', async () => {
  const cases = [
    { typed: '10.231.7.2:5202', answer: fixture('lab/check_target-refused.json'), tail: 'no iperf3', led: 'warn' },
    { typed: '10.231.7.22', answer: fixture('lab/check_target-silent.json'), tail: 'no answer', led: 'warn' },
    { typed: 'nas.lab', answer: fixture('lab/check_target-name.json'), tail: 'not measured', led: 'wait',
      tip: "nas.lab — nas.lab — host names are not measured: type the unit's IPv4 address" },
    // An answer that does not say whether the connect was refused claims no more than before.
    { typed: '10.231.7.23', answer: { iperf_open: false }, tail: 'no iperf3', led: 'warn' },
  ];
  for (const c of cases) {
    // No scan answers: the lab's, recorded on 5201, would speak for any port.
    const p = await openPage({ answers: { scan: HOLD, check_target: { ok: c.answer } } });
    try {
      await typeTarget(p, c.typed);
      const host = c.typed.replace(/:[0-9]+$/, '');
      await p.untilUse((ui, ip) => ui.state.sel === ip, host, 'the typed selection');
      const row = await rowOf(p, host);
      assert.deepEqual([row.tail, row.led], [c.tail, c.led], c.typed);
      if (c.tip) assert.equal(row.title, c.tip, c.typed);
    } finally {
      await p.close();
    }
  }
});

test('a change of port withdraws what every row claimed on the old one, and the next scan is asked at once', async () => {
  const p = await openPage({ answers: { scan: HOLD, check_target: HOLD } });
  try {
    await p.until(() => __fake.pending.some((c) => c.name === 'scan'), undefined, 'the first scan');
    await p.answer('scan', scanOf([LAB_UNIT, unit('10.231.8.3')]));
    await typeTarget(p, '10.231.9.9');
    await answerCheck(p, '10.231.9.9', { ok: { ...REFUSED, ip: '10.231.9.9' } });
    assert.deepEqual((await p.units()).map((u) => [u.ip, u.led]), [['10.231.7.2', 'up'], ['10.231.8.3', 'up'], ['10.231.9.9', 'warn']]);
    // No scan runs: the loop is in its pause.
    await typeTarget(p, '10.231.7.2:5202');
    assert.deepEqual((await p.units()).map((u) => [u.ip, u.led, u.tail]),
      [['10.231.7.2', 'wait', 'checking'], ['10.231.8.3', 'wait', 'checking'], ['10.231.9.9', 'wait', 'checking']]);
    assert.equal(await p.html('cap-units-v'), '<b>0</b>/3');
    assert.equal(await p.text('sl-act'), 'Checking 10.231.7.2');
    // The scan follows the typed unit's own check at once, not 20 s later.
    await answerCheck(p, '10.231.7.2', { ok: REFUSED });
    assert.deepEqual((await p.callsOf('scan')).map((c) => c.port), [5201, 5202], 'asked at once');
    // While a selected unit is checked, nothing says it has no listener.
    await p.eval(() => document.querySelector('#units .urow[data-ip="10.231.9.9"]').click());
    await p.until(() => document.getElementById('dx-state-v').textContent === 'checking its port', undefined, 'the loop');
    assert.equal(await p.text('sl-act'), 'Checking 10.231.9.9 on port 5202');
    await answerCheck(p, '10.231.9.9', { ok: { ...REFUSED, ip: '10.231.9.9' } });
    await p.answer('scan', scanOf([{ ...LAB_UNIT, iperf_open: false, source: 'vexa' }]));
    assert.deepEqual((await p.units()).map((u) => [u.ip, u.led, u.tail]),
      [['10.231.7.2', 'warn', 'no iperf3'], ['10.231.8.3', 'wait', 'seen 0s ago'], ['10.231.9.9', 'warn', 'no iperf3']]);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});
