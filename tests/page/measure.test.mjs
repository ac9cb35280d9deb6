// The measurement view: selection, route and ceiling, the loop and its rest, forced passes,
// figures, counters, findings and the report actions.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, close, openPage, fixture, LAB } from './harness.mjs';

before(launch);
after(close);

const HOLD = { hold: true };
const TWO = fixture('probe/two-methods.json');
const FOUR = fixture('probe/four-methods.json');
const LAB_IP = '10.231.7.2';

const pickLab = (p) => p.eval((ip) => document.querySelector(`#units .urow[data-ip="${ip}"]`).click(), LAB_IP);
const view = (p) => p.eval(() => ({
  led: document.querySelector('#dx-state .led').dataset.led,
  word: document.getElementById('dx-state-v').textContent,
  act: document.getElementById('sl-act').textContent,
  spin: !document.getElementById('sl-spin').hidden,
  duty: document.getElementById('sl-duty').hidden ? null : document.getElementById('sl-duty').textContent,
}));
const figures = (p) => p.eval(() => [document.getElementById('dx-here-now').textContent, document.getElementById('dx-there-now').textContent]);

test('selecting: the header, the route and its ceiling, and what a failed or late route shows', async () => {
  const nic = LAB.adapter_for.nic;
  const cases = [
    { name: 'lab route', route: { ok: LAB.adapter_for }, alias: 'lan0', nic: '', ceil: '10 Gbps negotiated', label: 'ceiling 10.00 Gbit/s', ceiling: 10000 },
    { name: 'adapter named apart', route: { ok: { alias: 'Ethernet 2', nic: { ...nic, name: 'PCIe 2.5GbE Controller', link_speed: '2.5 Gbps' } } },
      alias: 'Ethernet 2', nic: 'PCIe 2.5GbE Controller', ceil: '2.5 Gbps negotiated', label: 'ceiling 2.50 Gbit/s', ceiling: 2500 },
    { name: 'no alias', route: { ok: { alias: null, nic: { ...nic, name: 'eth7', link_speed: '100 Mbps' } } },
      alias: 'eth7', nic: '', ceil: '100 Mbps negotiated', label: 'ceiling 100 Mbit/s', ceiling: 100 },
    { name: 'nothing known', route: { ok: { alias: null, nic: null } }, alias: 'unknown adapter', nic: '', ceil: '',
      label: 'ceiling unknown — scaled to the largest sample', ceiling: null },
    { name: 'unreadable speed', route: { ok: { alias: 'lan0', nic: { ...nic, link_speed: 'fast' } } }, alias: 'lan0', nic: '',
      ceil: 'fast negotiated', label: 'ceiling unknown — scaled to the largest sample', ceiling: null },
    { name: 'failure', route: { err: 'GetBestInterfaceEx failed' }, alias: 'route not resolved', nic: '', ceil: '',
      label: 'ceiling unknown — scaled to the largest sample', ceiling: null },
    { name: 'empty answer', route: { ok: null }, alias: 'route not resolved', nic: '', ceil: '',
      label: 'ceiling unknown — scaled to the largest sample', ceiling: null },
  ];
  for (const c of cases) {
    // The links hold each route's adapter.
    const adapters = [...LAB.adapters, { iface: { alias: 'Ethernet 2', ipv4: '10.0.5.1', prefix: 24 }, nic: null }];
    const p = await openPage({ answers: { adapter_for: HOLD, adapters: { ok: adapters } } });
    try {
      await pickLab(p);
      assert.deepEqual([await p.text('who-alias'), await p.text('who-nic'), await p.text('who-ceil')], ['resolving route', '', ''], c.name);
      assert.deepEqual(await p.names().then((n) => n.includes('probe')), false, `${c.name}: the loop waits for the route`);
      await p.answer('adapter_for', c.route);
      const seen = await p.use((ui) => ({
        ip: document.getElementById('who-ip').textContent,
        host: document.getElementById('who-host').textContent,
        chips: [document.getElementById('who-model'), document.getElementById('who-inst')].map((n) => (n.hidden ? null : n.textContent)),
        alias: document.getElementById('who-alias').textContent,
        nic: document.getElementById('who-nic').textContent,
        // Both end in an ellipsis when long: their tooltips hold them whole.
        tips: [document.getElementById('who-alias').title, document.getElementById('who-nic').title],
        ceil: document.getElementById('who-ceil').textContent,
        label: document.getElementById('dx-ceil-label').textContent,
        ceiling: ui.state.ceiling,
        alt: document.getElementById('dx-alt').textContent,
        run: !document.getElementById('run').hidden,
        empty: !document.getElementById('empty-main').hidden,
      }));
      assert.deepEqual(seen, {
        ip: LAB_IP, host: 'lab-nas', chips: ['VX-4200', 'lab-instance'], alias: c.alias, nic: c.nic, tips: [c.alias, c.nic], ceil: c.ceil, label: c.label,
        ceiling: c.ceiling, alt: 'Waiting for the first measurement.', run: true, empty: false,
      }, c.name);
      assert.deepEqual((await p.callsOf('adapter_for')), [{ target: LAB_IP }], c.name);
      assert.deepEqual((await p.callsOf('probe')).length, 1, `${c.name}: measuring goes on`);
    } finally {
      await p.close();
    }
  }
});

test('selecting: the same unit does nothing; another empties the view; a late route answer is dropped', async () => {
  const other = { ip: '10.231.7.3', hostname: '', model: '', via: [], instance: null, iperf_open: true, source: 'iperf3' };
  const p = await openPage({ answers: { scan: { ok: { ...LAB.scan, units: [...LAB.scan.units, other] } }, adapter_for: HOLD } });
  try {
    await pickLab(p);
    await p.answer('adapter_for', { ok: LAB.adapter_for });
    await p.answer('probe', { ok: FOUR });
    assert.equal(await p.eval(() => document.querySelectorAll('#findings .frow').length), 3);
    await pickLab(p);
    assert.equal((await p.callsOf('adapter_for')).length, 1, 'selecting the selected unit does nothing');
    assert.equal(await p.eval(() => document.querySelectorAll('#findings .frow').length), 3);

    await p.eval(() => document.querySelector('#units .urow[data-ip="10.231.7.3"]').click());
    const emptied = await p.use((ui) => ({
      findings: document.querySelectorAll('#findings li').length,
      vEmpty: !document.getElementById('v-empty').hidden,
      vn: document.getElementById('v-n').textContent,
      counters: document.getElementById('counters').children.length,
      save: document.getElementById('btn-save').disabled,
      figures: [document.getElementById('dx-here-now').textContent, document.getElementById('dx-there-now').textContent],
      segs: ui.state.segs.length,
      methods: document.getElementById('dx-methods').children.length,
      host: document.getElementById('who-host').textContent,
      chips: [document.getElementById('who-model').hidden, document.getElementById('who-inst').hidden],
      report: ui.state.report, text: ui.state.text,
    }));
    assert.deepEqual(emptied, { findings: 0, vEmpty: true, vn: '', counters: 0, save: true, figures: ['–', '–'], segs: 0, methods: 0,
      host: '', chips: [true, true], report: null, text: '' });
    // Back to the lab unit before the second route answers: that answer is not this view's.
    await pickLab(p);
    await p.answer('adapter_for', { ok: { alias: 'wrong0', nic: null } });
    assert.deepEqual([await p.text('who-alias'), await p.use((ui) => ui.state.ceiling)], ['resolving route', null]);
    await p.answer('adapter_for', { ok: LAB.adapter_for });
    assert.deepEqual([await p.text('who-alias'), await p.text('dx-ceil-label')], ['lan0', 'ceiling 10.00 Gbit/s']);
  } finally {
    await p.close();
  }
});

test('the loop: measuring, resting with its countdown, a failed pass, and the end of the loop', async () => {
  const p = await openPage();
  try {
    await pickLab(p);
    assert.deepEqual(await view(p), { led: 'up', word: 'measuring', act: `Measuring ${LAB_IP}`, spin: true, duty: null });
    assert.deepEqual(await p.callsOf('probe'), [{ target: LAB_IP, hostname: 'lab-nas', model: 'VX-4200', bind: null, port: 5201,
      seconds: 5, bidir: true, allowUdp: true }]);
    for (const [payload, act] of [
      [{ stage: 'adapter', detail: 'resolving route' }, 'resolving route'],
      [{ stage: 'measure', detail: 'desktop sends (client here)' }, 'desktop sends (client here)'],
      [{ stage: 'verdict', detail: '' }, 'verdict'],
      ['plain text', 'plain text'],
      [{ stage: '', detail: '' }, null],
      [{ detail: '<b>x</b>' }, '<b>x</b>'],
    ]) {
      const before = (await view(p)).act;
      await p.emit('probe-step', payload);
      assert.equal((await view(p)).act, act === null ? before : `Measuring ${LAB_IP} — ${act}`, JSON.stringify(payload));
      assert.equal((await view(p)).spin, true, 'a step leaves the spinner turning');
    }
    // Discovery keeps to itself while a measurement owns the line.
    await p.emit('scan-step', 'Asking each adapter for Vexa units');
    assert.equal((await view(p)).act, `Measuring ${LAB_IP} — <b>x</b>`);

    await p.answer('probe', { ok: TWO });
    assert.deepEqual(await view(p), { led: 'wait', word: 'resting', act: `Measured ${LAB_IP}`, spin: false, duty: 'next run in 8s' });
    assert.deepEqual(await figures(p), ['2.34Gbit/s', '611Mbit/s']);
    assert.deepEqual([await p.text('sl-ver'), await p.eval(() => document.getElementById('btn-save').disabled)], ['0.1.0 · 2026-01-01 12:00:00', false]);
    const countdown = [];
    for (let i = 0; i < 8; i++) {
      await p.tick(1000);
      countdown.push((await view(p)).duty);
    }
    assert.deepEqual(countdown, ['next run in 7s', 'next run in 6s', 'next run in 5s', 'next run in 4s', 'next run in 3s',
      'next run in 2s', 'next run in 1s', null]);
    assert.equal((await p.callsOf('probe')).length, 2, 'the next pass follows the rest');
    assert.deepEqual(await view(p), { led: 'up', word: 'measuring', act: `Measuring ${LAB_IP}`, spin: true, duty: null });

    // A failure that reached the unit: the next pass follows the rest (one that reached
    // nothing waits for a scan to find the port open again).
    const failure = 'unable to read from stream socket: Connection reset by peer';
    await p.answer('probe', { err: failure });
    const failed = { led: 'bad', word: 'measurement failed', act: `Measuring ${LAB_IP} failed: ${failure}`, spin: false };
    assert.deepEqual(await view(p), { ...failed, duty: 'next run in 8s' });
    assert.deepEqual(await figures(p), ['2.34Gbit/s', '611Mbit/s'], 'the previous result stays');
    await p.tick(5000);
    assert.deepEqual(await view(p), { ...failed, duty: 'next run in 3s' }, 'through the rest');
    await p.tick(3000);
    assert.deepEqual(await view(p), { led: 'up', word: 'measuring', act: `Measuring ${LAB_IP}`, spin: true, duty: null });

    // "This computer" clears the selection: the loop ends when its pass answers.
    await p.eval(() => document.getElementById('btn-here').click());
    await p.answer('probe', { ok: FOUR });
    assert.deepEqual(await view(p), { led: 'wait', word: 'idle', act: 'Idle. Pick a unit to measure it.', spin: false, duty: null });
    assert.deepEqual(await figures(p), ['2.34Gbit/s', '611Mbit/s'], 'the dropped answer left no trace');
    assert.equal(await p.use((ui) => ui.state.measuring), false);
    await p.tick(20000);
    assert.equal((await p.callsOf('probe')).length, 3);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('the loops leave a text that stays alone: the countdown changes once a second, a repeated poll not at all', async () => {
  const p = await openPage();
  try {
    await pickLab(p);
    await p.answer('probe', { ok: TWO });
    await p.eval(() => {
      window.__writes = {};
      for (const id of ['sl-duty', 'sl-act', 'sl-listener', 'sl-peer', 'cap-listener-v']) {
        window.__writes[id] = 0;
        new MutationObserver((records) => { window.__writes[id] += records.length; })
          .observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
      }
    });
    // Four ticks of 250 ms per second; two listener polls of 3 s with the same answer.
    await p.tick(3000);
    await p.tick(3000);
    const writes = await p.eval(() => window.__writes);
    assert.equal(writes['sl-duty'] <= 6, true, `countdown: ${writes['sl-duty']} writes in 6 s`);
    assert.deepEqual([writes['sl-act'], writes['sl-listener'], writes['sl-peer'], writes['cap-listener-v']], [0, 0, 0, 0]);
  } finally {
    await p.close();
  }
});

test('a unit without a listener is never probed; it is looked at again every 8 s', async () => {
  const closed = { ...LAB.scan.units[0], iperf_open: false, source: 'vexa' };
  const p = await openPage({ answers: { scan: { ok: { ...LAB.scan, units: [closed] } } } });
  try {
    await pickLab(p);
    const none = { led: 'wait', word: 'no listener on that unit', act: `${LAB_IP} has no iperf3 listener. Start it on the NAS, or pick another unit.`,
      spin: false, duty: null };
    assert.deepEqual(await view(p), none);
    // "Run every probe" in the wait leaves both flags for the pass that comes, and claims no run.
    await p.eval(() => document.getElementById('btn-all').click());
    assert.deepEqual([await p.use((ui) => [ui.state.forceAll, ui.state.skipRest]), await view(p)], [[true, true], none]);
    await p.tick(8000);
    assert.deepEqual(await view(p), none);
    assert.deepEqual(await p.callsOf('probe'), []);
    assert.deepEqual(await p.use((ui) => [ui.state.forceAll, ui.state.skipRest]), [true, true]);
    // A scan finds its port open: the next turn probes it, forced.
    await p.queue('scan', { ok: LAB.scan });
    await p.tick(12000);
    await p.tick(8000);
    assert.deepEqual((await p.callsOf('probe')).map((a) => a.seconds), [10]);
    await p.answer('probe', { ok: TWO });
    assert.equal((await view(p)).duty, null, 'skipRest ends the rest after that pass at once');
    assert.deepEqual((await p.callsOf('probe')).map((a) => a.seconds), [10, 5]);
  } finally {
    await p.close();
  }
});

test('"Run every probe": without a unit, during a rest, and during a pass', async () => {
  const p = await openPage();
  try {
    await p.eval(() => document.getElementById('btn-all').click());
    assert.deepEqual([(await view(p)).act, (await view(p)).spin, await p.names().then((n) => n.includes('probe'))],
      ['Pick a unit first, then run every probe.', false, false]);
    assert.deepEqual(await p.use((ui) => [ui.state.forceAll, ui.state.skipRest]), [false, false]);

    await pickLab(p);
    await p.answer('probe', { ok: TWO });
    await p.tick(2000);
    assert.equal((await view(p)).duty, 'next run in 6s');
    await p.eval(() => document.getElementById('btn-all').click());
    assert.deepEqual([(await view(p)).act, (await view(p)).spin], [`Running every probe against ${LAB_IP}`, true]);
    await p.tick(250);
    assert.deepEqual((await p.callsOf('probe')).map((a) => a.seconds), [5, 10], 'the rest ends at its next tick');
    assert.deepEqual(await p.use((ui) => [ui.state.forceAll, ui.state.skipRest]), [false, false]);

    // Pressed during a pass: the pass runs on, the rest after it ends at once, the next is forced.
    await p.eval(() => document.getElementById('btn-all').click());
    assert.equal((await p.callsOf('probe')).length, 2);
    await p.answer('probe', { ok: TWO });
    assert.deepEqual((await p.callsOf('probe')).map((a) => a.seconds), [5, 10, 10]);
    await p.answer('probe', { ok: TWO });
    await p.tick(8000);
    assert.deepEqual((await p.callsOf('probe')).map((a) => a.seconds), [5, 10, 10, 5], 'then 5 again');
  } finally {
    await p.close();
  }
});

test('a selection change during a pass drops the late answer and measures the new unit at once', async () => {
  const other = { ip: '10.231.7.3', hostname: 'second', model: '', via: [], instance: null, iperf_open: true, source: 'iperf3' };
  const p = await openPage({ answers: { scan: { ok: { ...LAB.scan, units: [...LAB.scan.units, other] } } } });
  try {
    await pickLab(p);
    await p.eval(() => document.querySelector('#units .urow[data-ip="10.231.7.3"]').click());
    assert.equal((await p.callsOf('probe')).length, 1);
    await p.answer('probe', { ok: FOUR });
    assert.deepEqual((await p.callsOf('probe')).map((a) => [a.target, a.hostname, a.model]), [[LAB_IP, 'lab-nas', 'VX-4200'], ['10.231.7.3', 'second', null]]);
    assert.deepEqual(await view(p), { led: 'up', word: 'measuring', act: 'Measuring 10.231.7.3', spin: true, duty: null });
    assert.deepEqual(await figures(p), ['–', '–']);
    assert.deepEqual(await p.use((ui) => [ui.state.report, document.querySelectorAll('#findings li').length, ui.state.segs.length]), [null, 0, 0]);
    // A failure for a unit no longer selected is dropped as well.
    await pickLab(p);
    await p.answer('probe', { err: 'boom' });
    assert.deepEqual(await view(p), { led: 'up', word: 'measuring', act: `Measuring ${LAB_IP}`, spin: true, duty: null });
  } finally {
    await p.close();
  }
});

const SECOND = { ip: '10.231.7.3', hostname: 'second', model: '', via: [], instance: null, iperf_open: true, source: 'iperf3' };
const withSecond = (labOpen, secondOpen) => ({ scan: { ok: { ...LAB.scan, units: [
  { ...LAB.scan.units[0], iperf_open: labOpen }, { ...SECOND, iperf_open: secondOpen }] } } });
const pickSecond = (p) => p.eval(() => document.querySelector('#units .urow[data-ip="10.231.7.3"]').click());
const NO_LISTENER = (ip) => `${ip} has no iperf3 listener. Start it on the NAS, or pick another unit.`;
const STEP = { stage: 'measure', detail: 'NAS sends (-R, client here)' };

test('a step is labelled with the unit of the pass in flight, whatever is selected meanwhile', async () => {
  const cases = [
    { name: 'another unit', during: pickSecond, dx: { led: 'wait', word: 'waiting for the current pass' },
      after: { act: 'Measuring 10.231.7.3', spin: true }, stepAfter: 'Measuring 10.231.7.3 — NAS sends (-R, client here)' },
    { name: 'back to the unit being measured', during: async (p) => { await pickSecond(p); await pickLab(p); },
      dx: { led: 'up', word: 'measuring' }, after: { act: `Measured ${LAB_IP}`, spin: false }, stepAfter: `Measured ${LAB_IP}` },
    { name: 'no unit', during: (p) => p.eval(() => document.getElementById('btn-here').click()), dx: null,
      after: { act: 'Idle. Pick a unit to measure it.', spin: false }, stepAfter: 'Idle. Pick a unit to measure it.' },
  ];
  for (const c of cases) {
    const p = await openPage({ answers: withSecond(true, true) });
    try {
      await pickLab(p);
      await c.during(p);
      await p.emit('probe-step', STEP);
      const seen = await view(p);
      assert.deepEqual([seen.act, seen.spin], [`Measuring ${LAB_IP} — NAS sends (-R, client here)`, true], c.name);
      // The new unit's view claims no measurement of its own while the old pass runs.
      if (c.dx) assert.deepEqual({ led: seen.led, word: seen.word }, c.dx, c.name);
      await p.answer('probe', { ok: TWO });
      const after = await view(p);
      assert.deepEqual({ act: after.act, spin: after.spin }, c.after, c.name);
      await p.emit('probe-step', STEP);
      assert.equal((await view(p)).act, c.stepAfter, `${c.name}: a step after the pass`);
    } finally {
      await p.close();
    }
  }
});

test('the spinner turns only while a pass runs: a unit without a listener stops it', async () => {
  const cases = [
    { name: '"Run every probe" on a unit without a listener', answers: withSecond(false, true), ip: LAB_IP, probes: 0,
      act: async (p) => { await pickLab(p); await p.eval(() => document.getElementById('btn-all').click()); } },
    { name: 'a pass dropped for a newly selected unit without one', answers: withSecond(true, false), ip: '10.231.7.3', probes: 1,
      act: async (p) => { await pickLab(p); await pickSecond(p); await p.answer('probe', { ok: TWO }); } },
  ];
  for (const c of cases) {
    const p = await openPage({ answers: c.answers });
    try {
      await c.act(p);
      const none = { led: 'wait', word: 'no listener on that unit', act: NO_LISTENER(c.ip), spin: false, duty: null };
      assert.deepEqual(await view(p), none, c.name);
      await p.tick(38000);
      assert.deepEqual(await view(p), none, `${c.name}, 38 s later`);
      assert.equal((await p.callsOf('probe')).length, c.probes, c.name);
      // "This computer" ends the wait, and with it the loop, at once.
      await p.eval(() => document.getElementById('btn-here').click());
      assert.deepEqual(await view(p), { led: 'wait', word: 'idle', act: 'Idle. Pick a unit to measure it.', spin: false, duty: null }, c.name);
      assert.equal(await p.use((ui) => ui.state.measuring), false, c.name);
    } finally {
      await p.close();
    }
  }
});

test('a method that failed is named with iperf3\'s reason until the next pass ends; a whole pass shows nothing more', async () => {
  const failedOf = (p) => p.eval(() => {
    const node = document.getElementById('dx-failed');
    const shown = !!node && node.getClientRects().length > 0;
    return shown ? [...node.children].map((li) => [li.textContent, li.title]) : [];
  });
  const reset = 'unable to read from stream socket: Connection reset by peer';
  const p = await openPage({ answers: withSecond(true, true) });
  try {
    await pickLab(p);
    for (const step of [
      { stage: 'measure', detail: 'both directions at once (--bidir)' },
      { stage: 'warn', detail: `bidir failed: ${reset}` },
      { stage: 'verdict', detail: 'evaluating' },
    ]) await p.emit('probe-step', step);
    assert.deepEqual(await failedOf(p), [], 'not before the pass ends');
    await p.answer('probe', { ok: TWO });
    const bidir = [[`both at once failed: ${reset}`, `both at once failed: ${reset}`]];
    assert.equal((await view(p)).act, `Measured ${LAB_IP}: 1 of 3 methods failed`);
    assert.deepEqual(await failedOf(p), bidir);
    await p.screenshot('measure-failed-method');
    await p.tick(6000);
    assert.deepEqual(await failedOf(p), bidir, 'through the rest');
    await p.tick(2000);
    assert.equal((await p.callsOf('probe')).length, 2);
    await p.emit('probe-step', { stage: 'measure', detail: 'desktop sends (client here)' });
    assert.deepEqual(await failedOf(p), bidir, 'through the next pass');

    // A pass in which every run failed: each method's own reason beside the pass's failure.
    const closed = 'control socket has closed unexpectedly';
    for (const step of [
      { stage: 'warn', detail: `forward failed: ${closed}` },
      { stage: 'warn', detail: 'reverse failed: the server is busy running a test. try again later' },
      { stage: 'warn', detail: 'a detail of another <b>form</b>' },
    ]) await p.emit('probe-step', step);
    const asks = `no measurement completed against ${LAB_IP}; is iperf3 listening on port 5201?`;
    await p.answer('probe', { err: asks });
    assert.equal((await view(p)).act, `Measuring ${LAB_IP} failed: ${asks}`);
    assert.deepEqual((await failedOf(p)).map(([line]) => line), [`this pc sends failed: ${closed}`,
      'NAS sends failed: the server is busy running a test. try again later', 'a detail of another <b>form</b>']);

    // A both-at-once run broken by an old NAS beside two measured methods: the program's
    // note on its cause is shown with iperf3's reason.
    await p.tick(8000);
    const oldNas = `${reset}; the NAS's iperf3 may be older than 3.7, which has no both-at-once`;
    await p.emit('probe-step', { stage: 'warn', detail: `bidir failed: ${oldNas}`, kind: 'other' });
    await p.answer('probe', { ok: TWO });
    assert.deepEqual(await failedOf(p), [[`both at once failed: ${oldNas}`, `both at once failed: ${oldNas}`]]);
    await p.screenshot('measure-failed-old-nas');

    // Every method measured: nothing more is shown.
    await p.tick(8000);
    await p.answer('probe', { ok: FOUR });
    assert.equal((await view(p)).act, `Measured ${LAB_IP}`);
    assert.deepEqual(await failedOf(p), []);

    // Another unit: what failed against the previous one goes with its view, and a warning of
    // the pass still running for it is not the new unit's.
    await p.tick(8000);
    await p.emit('probe-step', { stage: 'warn', detail: `bidir failed: ${reset}` });
    await pickSecond(p);
    assert.deepEqual(await failedOf(p), []);
    await p.answer('probe', { ok: TWO });
    assert.deepEqual(await failedOf(p), []);
    await p.answer('probe', { ok: TWO });
    assert.deepEqual(await failedOf(p), []);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('a new selection is measured at once, and "Run every probe" stays with the unit it was pressed for', async () => {
  const cases = [
    { name: 'during the wait for a unit without a listener', answers: withSecond(false, true), pending: false },
    { name: 'during a forced pass of an open unit', answers: withSecond(true, true), pending: true },
  ];
  for (const c of cases) {
    const p = await openPage({ answers: c.answers });
    try {
      await pickLab(p);
      await p.eval(() => document.getElementById('btn-all').click());
      await p.tick(1000);
      await pickSecond(p);
      if (c.pending) await p.answer('probe', { ok: TWO });
      const probes = (await p.callsOf('probe')).map((a) => [a.target, a.seconds]);
      assert.deepEqual(probes, [...(c.pending ? [[LAB_IP, 5]] : []), ['10.231.7.3', 5]], c.name);
      assert.deepEqual(await view(p), { led: 'up', word: 'measuring', act: 'Measuring 10.231.7.3', spin: true, duty: null }, c.name);
      await p.answer('probe', { ok: TWO });
      assert.equal((await view(p)).duty, 'next run in 8s', `${c.name}: the second unit rests after its pass`);
    } finally {
      await p.close();
    }
  }
});

test('the empty findings text: unfinished until both directions are measured, then nothing stood out', async () => {
  const waiting = 'Findings appear once both directions have been measured.';
  const clean = 'Nothing stood out in what was measured.';
  const only = (methods) => ({ ...TWO, report: { ...FOUR.report, findings: [], runs: FOUR.report.runs.filter((r) => methods.includes(r.method)) } });
  const cases = [
    { name: 'forward and reverse', answer: only(['forward', 'reverse']), shown: clean },
    { name: 'both at once alone', answer: only(['bidir']), shown: clean },
    { name: 'forward alone', answer: only(['forward']), shown: waiting },
    { name: 'reverse and udp', answer: only(['reverse', 'udp']), shown: waiting },
    { name: 'findings', answer: FOUR, shown: null },
  ];
  for (const c of cases) {
    const p = await openPage({ answers: withSecond(true, true) });
    const empty = () => p.eval(() => (document.getElementById('v-empty').hidden ? null : document.getElementById('v-empty').textContent));
    try {
      await pickLab(p);
      assert.equal(await empty(), waiting, `${c.name}: before the first pass`);
      await p.answer('probe', { ok: c.answer });
      assert.equal(await empty(), c.shown, c.name);
      await pickSecond(p);
      assert.equal(await empty(), waiting, `${c.name}: another unit starts unmeasured`);
    } finally {
      await p.close();
    }
  }
});

test('an opened finding stays open at the next pass; new kinds of finding follow the first-critical rule', async () => {
  const [asym, loss, info] = FOUR.report.findings;
  const retrans = { severity: 'critical', owner: 'desktop', title: '385 retransmits while this computer was receiving', plain: 'p', evidence: [] };
  const discards = { severity: 'critical', owner: 'desktop', title: 'Driver reports no discards despite measured loss', plain: 'p', evidence: [] };
  const pass = (findings) => ({ ok: { ...FOUR, report: { ...FOUR.report, findings } } });
  const rows = (p) => p.eval(() => [...document.querySelectorAll('#findings .frow')].map((r) => [r.querySelector('.f-title').textContent, r.open]));
  const p = await openPage();
  try {
    await pickLab(p);
    await p.answer('probe', pass([asym, loss, info]));
    assert.deepEqual((await rows(p)).map((r) => r[1]), [true, false, false]);
    // The person closes the critical row and opens the warning, as a pointer does.
    await p.page.click('#findings .frow[data-sev="critical"] summary');
    await p.page.click('#findings .frow[data-sev="warning"] summary');
    await p.tick(8000);
    await p.answer('probe', pass([{ ...asym, owner: 'nas', title: 'Transfer is 4.1x slower in one direction' }, loss, retrans, info]));
    assert.deepEqual(await rows(p), [['Transfer is 4.1x slower in one direction', false], ['Datagrams are lost on the way in', true],
      [retrans.title, false], ['The link negotiated 10 Gbps', false]]);
    // A kind first found now, critical and first, opens; the kept ones stay as they were left.
    await p.tick(8000);
    await p.answer('probe', pass([discards, { ...asym, title: 'Transfer is 3.2x slower in one direction' }, loss]));
    assert.deepEqual((await rows(p)).map((r) => r[1]), [true, false, true]);
    // A kind that is no longer found is forgotten: when it comes back, the rule holds again.
    await p.tick(8000);
    await p.answer('probe', pass([info]));
    await p.tick(8000);
    await p.answer('probe', pass([asym, loss]));
    assert.deepEqual((await rows(p)).map((r) => r[1]), [true, false]);
  } finally {
    await p.close();
  }
});

const runOf = (method, streams, over = {}) => ({ method, method_label: method, streams, mss: 1448, remote_version: 'iperf 3.12', ...over });
const side = (desktopReceives, mbits, retransmits = null, lost = null) => ({ desktop_receives: desktopReceives, mbits, retransmits, lost_percent: lost });

test('counters: each shown under its condition, per side, with its colour', async () => {
  const cases = [
    { name: 'retransmits 12 and 385', runs: [runOf('forward', [side(false, 2342, 12)]), runOf('reverse', [side(true, 611, 385)])],
      want: [['retrans', '12▲/385▼', true], ['mss', '1448 B', false], ['asym', '3.8×', true], ['local iperf3', '3.12', false]] },
    { name: 'bidir stands in; a 0 is a value', runs: [runOf('forward', [side(false, 900, null)]), runOf('bidir', [side(false, 800, 7), side(true, 700, 0)], { mss: null })],
      want: [['retrans', '7▲/0▼', false], ['mss', '1448 B', false], ['local iperf3', '3.12', false]] },
    { name: 'udp loss 1.4 with the receiving side only', runs: [runOf('udp', [side(true, 98, null, 1.4)], { mss: null })],
      want: [['loss', '–▲/1.4%▼', true]] },
    { name: 'udp loss 0.8', runs: [runOf('udp', [side(true, 98, null, 0.8)])], want: [['loss', '–▲/0.8%▼', false]] },
    { name: 'udp loss on both sides', runs: [runOf('udp', [side(false, 98, null, 0.25), side(true, 98, null, 1.05)])],
      want: [['loss', '0.3%▲/1.1%▼', true]] },
    { name: 'asym 3.6', runs: [runOf('forward', [side(false, 900, 3)]), runOf('reverse', [side(true, 250, 1)])],
      want: [['retrans', '3▲/1▼', false], ['mss', '1448 B', false], ['asym', '3.6×', true], ['local iperf3', '3.12', false]] },
    { name: 'asym 900 against 700 is not shown', runs: [runOf('forward', [side(false, 900, 3)]), runOf('reverse', [side(true, 700, 1)])],
      want: [['retrans', '3▲/1▼', false], ['mss', '1448 B', false], ['local iperf3', '3.12', false]] },
    { name: 'asym 1.5, not critical', runs: [runOf('forward', [side(false, 150, 3)]), runOf('reverse', [side(true, 100, 1)])],
      want: [['retrans', '3▲/1▼', false], ['mss', '1448 B', false], ['asym', '1.5×', false], ['local iperf3', '3.12', false]] },
    { name: 'asym needs this computer\'s retransmits', runs: [runOf('forward', [side(false, 900)]), runOf('reverse', [side(true, 250, 2)])],
      want: [['retrans', '–▲/2▼', false], ['mss', '1448 B', false], ['local iperf3', '3.12', false]] },
    { name: 'mss 0 and a version of iperf 3.17.1', runs: [runOf('forward', [side(false, 10)], { mss: 0, remote_version: 'iperf 3.17.1' })],
      want: [['local iperf3', '3.17.1', false]] },
    { name: 'no version, markup in one', runs: [runOf('forward', [side(false, 10)], { mss: null, remote_version: null }),
      runOf('reverse', [side(true, 10)], { mss: null, remote_version: '<img src=x onerror="window.ran=1">' })],
    want: [['local iperf3', '<img src=x onerror="window.ran=1">', false]] },
    { name: 'the bounds: 200 retransmits, 1.0 % loss, a ratio of 3', runs: [runOf('forward', [side(false, 300, 1)]),
      runOf('reverse', [side(true, 100, 200)]), runOf('udp', [side(true, 98, null, 1.0)])],
    want: [['retrans', '1▲/200▼', false], ['loss', '–▲/1.0%▼', false], ['mss', '1448 B', false], ['asym', '3.0×', true], ['local iperf3', '3.12', false]] },
    { name: 'nothing to count', runs: [], want: [] },
  ];
  const p = await openPage({ answers: { probe: HOLD } });
  try {
    await pickLab(p);
    for (const c of cases) {
      const seen = await p.use((ui, runs) => {
        ui.applyReport({ runs, findings: [] }, 'text');
        return [...document.querySelectorAll('#counters .cd')].map((cd) => {
          const v = cd.querySelector('.cd-v');
          const colour = (sel) => (v.querySelector(sel) ? getComputedStyle(v.querySelector(sel)).color : null);
          return {
            row: [cd.querySelector('.cd-k').textContent, v.textContent, v.classList.contains('is-bad')],
            colours: v.querySelector('.cv-here') ? [colour('.cv-here'), colour('.cv-slash'), colour('.cv-there')] : null,
            // The values are the cell's own text, so they take its colour.
            marks: [...v.querySelectorAll('span')].map((n) => n.textContent).join(''),
            own: getComputedStyle(v).color,
          };
        });
      }, c.runs);
      assert.deepEqual(seen.map((s) => s.row), c.want, c.name);
      for (const [i, s] of seen.entries()) {
        // The value in --crit or --ink; in a pair only the triangles keep their side's colour.
        assert.equal(s.own, c.want[i][2] ? 'rgb(231, 76, 60)' : 'rgb(231, 236, 243)', c.name);
        if (s.colours) assert.deepEqual(s.colours, ['rgb(179, 154, 255)', 'rgba(231, 236, 243, 0.4)', 'rgb(53, 214, 198)'], c.name);
        if (s.colours) assert.equal(s.marks, '▲/▼', c.name);
      }
      assert.equal(await p.eval(() => getComputedStyle(document.getElementById('counters')).display === 'none'), c.want.length === 0, c.name);
    }
    assert.equal(await p.eval(() => window.ran === 1), false);
  } finally {
    await p.close();
  }
});

test('figures and segments from a report: forward and reverse only, bidir standing in, absent runs', async () => {
  const p = await openPage({ answers: { probe: HOLD } });
  try {
    await pickLab(p);
    const apply = (report) => p.use((ui, r) => {
      ui.applyReport(r, 'x');
      return {
        figures: [document.getElementById('dx-here-now').textContent, document.getElementById('dx-there-now').textContent],
        units: [...document.querySelectorAll('.dx-now small')].map((n) => n.textContent),
        segs: ui.state.segs.map((s) => [s.method, s.label, s.hereMean, s.thereMean]),
        methods: [...document.querySelectorAll('#dx-methods .dx-m')].map((m) => [m.textContent, m.title]),
        alt: document.getElementById('dx-alt').textContent,
      };
    }, report);
    assert.deepEqual(await apply(TWO.report), {
      figures: ['2.34Gbit/s', '611Mbit/s'], units: ['Gbit/s', 'Mbit/s'],
      segs: [['forward', 'this pc sends', 2342.4, null], ['reverse', 'NAS sends', null, 611.3]],
      methods: [['this pc sends', 'this pc sends'], ['NAS sends', 'NAS sends']], alt: '',
    });
    // A report of bidir alone: both figures from it; the earlier segments keep their values, and
    // say that they are the earlier pass's.
    const earlier = (label) => [`${label}12:00:00`, `${label} — measured in an earlier pass, at 12:00:00`];
    assert.deepEqual(await apply({ runs: [runOf('bidir', [side(true, 450.5), side(false, 0)]), runOf('mystery', [side(false, 5)], { method_label: 'a new method' })] }), {
      figures: ['0.0Mbit/s', '451Mbit/s'], units: ['Mbit/s', 'Mbit/s'],
      segs: [['forward', 'this pc sends', 2342.4, null], ['reverse', 'NAS sends', null, 611.3], ['bidir', 'both at once', 0, 450.5],
        ['mystery', 'a new method', 5, null]],
      methods: [earlier('this pc sends'), earlier('NAS sends'), ['both at once', 'both at once'], ['a new method', 'a new method']],
      alt: '',
    });
    assert.deepEqual(await apply({ runs: null, findings: null }), {
      figures: ['–', '–'], units: [],
      segs: [['forward', 'this pc sends', 2342.4, null], ['reverse', 'NAS sends', null, 611.3], ['bidir', 'both at once', 0, 450.5],
        ['mystery', 'a new method', 5, null]],
      methods: ['this pc sends', 'NAS sends', 'both at once', 'a new method'].map(earlier),
      alt: '',
    });
    assert.equal(await p.eval(() => document.getElementById('sl-ver').textContent), '');
  } finally {
    await p.close();
  }
});

test('findings: three with the first critical open; a first warning leaves all closed; hostile text as text', async () => {
  const p = await openPage({ answers: { probe: HOLD } });
  try {
    await pickLab(p);
    const show = (findings) => p.use((ui, f) => {
      ui.applyReport({ runs: [], findings: f }, 'x');
      return {
        n: document.getElementById('v-n').textContent,
        empty: !document.getElementById('v-empty').hidden,
        rows: [...document.querySelectorAll('#findings > li > details.frow')].map((row) => ({
          sev: row.dataset.sev, own: row.dataset.own, open: row.open,
          summary: [...row.querySelector('summary').children].map((c) => [c.className, c.textContent]),
          plain: row.querySelector('.f-plain').textContent,
          evidence: [...row.querySelectorAll('.f-ev li')].map((li) => li.textContent),
          border: getComputedStyle(row).borderLeftColor,
          ownColour: getComputedStyle(row.querySelector('.f-own')).color,
        })),
      };
    }, findings);
    const three = await show(FOUR.report.findings);
    assert.equal(three.n, '3 on this run');
    assert.equal(three.empty, false);
    assert.deepEqual(three.rows.map((r) => [r.sev, r.own, r.open, r.summary]), [
      ['critical', 'desktop', true, [['f-sev', 'crit'], ['f-own', 'this computer'], ['f-title', 'Transfer is 3.8x slower in one direction']]],
      ['warning', 'nas', false, [['f-sev', 'warning'], ['f-own', 'the NAS'], ['f-title', 'Datagrams are lost on the way in']]],
      ['info', 'path', false, [['f-sev', 'info'], ['f-own', 'the path'], ['f-title', 'The link negotiated 10 Gbps']]],
    ]);
    assert.deepEqual(three.rows[0].evidence, FOUR.report.findings[0].evidence);
    assert.equal(three.rows[0].plain, FOUR.report.findings[0].plain);
    assert.deepEqual(three.rows.map((r) => r.border), ['rgb(231, 76, 60)', 'rgb(230, 160, 32)', 'rgb(42, 81, 131)']);
    assert.notEqual(three.rows[0].ownColour, three.rows[1].ownColour, 'the owner word takes its side\'s colour');

    await show([]);
    const warningFirst = await show([FOUR.report.findings[1], FOUR.report.findings[0]]);
    assert.deepEqual(warningFirst.rows.map((r) => r.open), [false, false]);

    const evil = '<img src=x onerror="window.ran=1">';
    const hostile = await show([{ severity: evil, owner: evil, title: evil, plain: evil, evidence: [evil, 7, null] }]);
    assert.deepEqual(hostile.rows[0].summary.map((c) => c[1]), [evil, evil, evil]);
    assert.deepEqual([hostile.rows[0].plain, hostile.rows[0].evidence], [evil, [evil, '7', '']]);
    assert.deepEqual(await p.eval(() => [document.querySelectorAll('#findings img').length, window.ran === 1]), [0, false]);
    // A method the page does not know is labelled by the run's own label, as text.
    const label = await p.use((ui, e) => {
      ui.applyReport({ runs: [{ method: '<b>m</b>', method_label: e, streams: [{ desktop_receives: false, mbits: 5 }] }], findings: [] }, 'x');
      const cell = [...document.querySelectorAll('#dx-methods .dx-m')].at(-1);
      return [cell.textContent, cell.title, document.querySelectorAll('#dx-methods img, #dx-methods b').length];
    }, evil);
    assert.deepEqual(label, [evil, evil, 0]);

    const none = await show([]);
    assert.deepEqual([none.n, none.empty, none.rows.length], ['', true, 0]);
  } finally {
    await p.close();
  }
});

test('saving: the file name, the downloads folder, the answer and the failures', async () => {
  const report = (ip, stamp) => ({ ...TWO.report, target: { ...TWO.report.target, ip }, generated_local: stamp });
  const cases = [
    { name: 'stamp', report: report('10.0.0.5', '2026-01-01 12:00:00'), dir: '/home/person/Downloads',
      path: '/home/person/Downloads/pathlume_10.0.0.5_20260101120000.txt' },
    { name: 'no digit', report: report('10.0.0.5', 'unknown'), dir: '/home/person/Downloads', path: '/home/person/Downloads/pathlume_10.0.0.5_report.txt' },
    { name: 'epoch stamp', report: report('10.0.0.5', 'epoch+176726880012345s'), dir: '/tmp/dl/', path: '/tmp/dl/pathlume_10.0.0.5_17672688001234.txt' },
    { name: 'host name with odd characters', report: report('nas lan/é😀:1', '2026-01-01 12:00:00'), dir: '/d',
      path: '/d/pathlume_nas_lan____1_20260101120000.txt' },
    { name: 'no address', report: report('', '2026-01-01 12:00:00'), dir: '/d', path: '/d/pathlume_nas_20260101120000.txt' },
    { name: 'no downloads folder', report: report('10.0.0.5', '2026-01-01 12:00:00'), noPath: true, path: 'pathlume_10.0.0.5_20260101120000.txt' },
    { name: 'an empty folder', report: report('10.0.0.5', '2026-01-01 12:00:00'), dir: '', path: 'pathlume_10.0.0.5_20260101120000.txt' },
  ];
  for (const c of cases) {
    const p = await openPage({ downloadDir: c.dir ?? '/unused', noPath: c.noPath === true, answers: { probe: HOLD, save_report: { ok: '/written/as/answered.txt' } } });
    try {
      await pickLab(p);
      await p.use((ui, r) => ui.applyReport(r, 'the link report\n'), c.report);
      await p.eval(() => document.getElementById('btn-save').click());
      await p.until(() => __fake.callsOf('save_report').length > 0, undefined, 'save_report');
      assert.deepEqual(await p.callsOf('save_report'), [{ path: c.path, text: 'the link report\n' }], c.name);
      await p.until(() => document.getElementById('sl-act').textContent.startsWith('Saved'), undefined, 'Saved');
      assert.equal(await p.text('sl-act'), 'Saved /written/as/answered.txt', c.name);
    } finally {
      await p.close();
    }
  }
  const failures = [
    { name: 'command fails', answers: { save_report: { err: 'cannot write /d/x.txt: Permission denied (os error 13)' } },
      act: 'Could not save the report: cannot write /d/x.txt: Permission denied (os error 13)' },
    { name: 'folder lookup fails', downloadDir: null, answers: {}, act: 'Could not save the report: no downloads folder' },
  ];
  for (const f of failures) {
    const p = await openPage({ downloadDir: f.downloadDir === null ? null : '/d', answers: { probe: HOLD, ...f.answers } });
    try {
      await pickLab(p);
      await p.eval(() => document.getElementById('btn-save').click());
      assert.deepEqual(await p.callsOf('save_report'), [], `${f.name}: nothing to save before a result`);
      await p.use((ui, r) => ui.applyReport(r, 'text'), TWO.report);
      await p.eval(() => document.getElementById('btn-save').click());
      await p.until((a) => document.getElementById('sl-act').textContent === a, f.act, f.act);
    } finally {
      await p.close();
    }
  }
});

test('copying and the installer download', async () => {
  const p = await openPage({ answers: { probe: HOLD, open_url: { ok: null } } });
  try {
    await pickLab(p);
    await p.eval(() => document.getElementById('btn-copy').click());
    assert.deepEqual(await p.eval(() => __fake.clipboard), [], 'nothing to copy before a result');
    await p.use((ui, r) => ui.applyReport(r.report, r.text), TWO);
    await p.eval(() => document.getElementById('btn-copy').click());
    await p.until(() => document.getElementById('sl-act').textContent === 'Report copied', undefined, 'Report copied');
    assert.deepEqual(await p.eval(() => __fake.clipboard), [TWO.text]);

    await p.eval(() => document.getElementById('btn-dl').click());
    await p.until(() => __fake.callsOf('open_url').length === 1, undefined, 'open_url');
    const [{ url }] = await p.callsOf('open_url');
    assert.match(url, /^https:\/\/[^/]+\/.*\/Pathlume-latest\.deb$/);
    // The spinner stays the loops': the pass in flight goes on turning it.
    assert.deepEqual([await p.text('sl-act'), await p.hidden('sl-spin')], ['Opened the installer download in your browser', false]);
    assert.equal(p.page.url(), 'https://pathlume.test/index.html', 'the page never navigates');
  } finally {
    await p.close();
  }
  const refused = await openPage({ clipboard: 'refuse', answers: { probe: HOLD, open_url: { err: 'only http and https URLs can be opened' } } });
  try {
    await pickLab(refused);
    await refused.use((ui, r) => ui.applyReport(r.report, r.text), TWO);
    await refused.eval(() => document.getElementById('btn-copy').click());
    await refused.until(() => document.getElementById('sl-act').textContent === 'Could not copy the report', undefined, 'copy refused');
    await refused.eval(() => document.getElementById('btn-dl').click());
    await refused.until(() => document.getElementById('sl-act').textContent === 'Could not open the download: only http and https URLs can be opened',
      undefined, 'open refused');
  } finally {
    await refused.close();
  }
});

test('interval samples: a live segment, figures, the cap of 240 per side', async () => {
  const p = await openPage({ answers: { probe: HOLD } });
  try {
    await pickLab(p);
    await p.emit('probe-sample', { method: 'reverse', here_mbits: null, there_mbits: 612.5 });
    await p.emit('probe-sample', { here_mbits: 2350 });
    const seen = await p.use((ui) => ({
      segs: ui.state.segs.map((s) => [s.method, s.live, s.here, s.there]),
      live: [...document.querySelectorAll('#dx-methods .dx-m')].map((m) => [m.textContent, m.classList.contains('is-live')]),
      alt: document.getElementById('dx-alt').textContent,
      figures: [document.getElementById('dx-here-now').textContent, document.getElementById('dx-there-now').textContent],
      brand: getComputedStyle(document.querySelector('#dx-methods .dx-m.is-live')).color,
    }));
    assert.deepEqual(seen, {
      segs: [['forward', true, [2350], [null]], ['reverse', true, [null], [612.5]]],
      live: [['this pc sends', true], ['NAS sends', true]], alt: '', figures: ['2.35Gbit/s', '613Mbit/s'], brand: 'rgb(42, 138, 255)',
    });
    for (let i = 0; i < 300; i++) await p.eval((n) => window.__fake.emit('probe-sample', { method: 'forward', here_mbits: n, there_mbits: 'x' }), i);
    assert.deepEqual(await p.use((ui) => {
      const s = ui.state.segs[0];
      return [s.here.length, s.there.length, s.here[0], s.here.at(-1), s.there.every((v) => v === null)];
    }), [240, 240, 60, 299, true]);
  } finally {
    await p.close();
  }
});

test('the lab\'s recorded probes: a slow NAS side, then loss into this computer', async () => {
  const slow = fixture('lab/probe-nas-slow.json');
  const lossy = fixture('lab/probe-loss-in.json');
  const p = await openPage();
  try {
    await pickLab(p);
    for (const step of fixture('lab/probe-step.json')) {
      await p.emit('probe-step', step);
      assert.equal((await view(p)).act, `Measuring ${LAB_IP} — ${step.detail}`);
    }
    const shown = () => p.eval(() => ({
      figures: [document.getElementById('dx-here-now').textContent, document.getElementById('dx-there-now').textContent],
      counters: [...document.querySelectorAll('#counters .cd')].map((cd) => [cd.querySelector('.cd-k').textContent,
        cd.querySelector('.cd-v').textContent, cd.querySelector('.cd-v').classList.contains('is-bad')]),
      findings: [...document.querySelectorAll('#findings .frow')].map((f) => [f.querySelector('.f-sev').textContent,
        f.querySelector('.f-own').textContent, f.open]),
      n: document.getElementById('v-n').textContent,
      methods: [...document.querySelectorAll('#dx-methods .dx-m')].map((m) => m.textContent),
      ver: document.getElementById('sl-ver').textContent,
    }));
    await p.answer('probe', { ok: slow });
    assert.deepEqual(await shown(), {
      figures: ['193Mbit/s', '42.6Mbit/s'],
      counters: [['retrans', '0▲/0▼', false], ['loss', '–▲/1.1%▼', true], ['mss', '1448 B', false], ['asym', '4.5×', true], ['local iperf3', '3.12', false]],
      findings: [['crit', 'this computer', true], ['info', 'this computer', false]],
      n: '2 on this run',
      methods: ['this pc sends', 'NAS sends', 'both at once', 'datagrams'],
      ver: '0.1.0 · 2026-12-16 10:54:20',
    });
    await p.tick(8000);
    await p.answer('probe', { ok: lossy });
    assert.deepEqual(await shown(), {
      figures: ['194Mbit/s', '169Mbit/s'],
      counters: [['retrans', '0▲/5062▼', true], ['loss', '–▲/16.2%▼', true], ['mss', '1448 B', false], ['local iperf3', '3.12', false]],
      findings: [['crit', 'this computer', true], ['warning', 'this computer', false], ['info', 'this computer', false]],
      n: '3 on this run',
      methods: ['this pc sends', 'NAS sends', 'both at once', 'datagrams'],
      ver: '0.1.0 · 2026-12-16 10:54:35',
    });
    await p.eval(() => document.getElementById('btn-save').click());
    await p.until(() => __fake.callsOf('save_report').length > 0 || document.getElementById('sl-act').textContent.startsWith('Could not'));
    assert.deepEqual((await p.callsOf('save_report')).map((c) => c.path), ['/home/person/Downloads/pathlume_10.231.7.2_20261216105435.txt']);
    assert.equal((await p.callsOf('save_report'))[0].text, lossy.text);
  } finally {
    await p.close();
  }
});

// The action, and the text it answers with: each stays readable whatever the loops write.
const ACTIONS = [
  { name: 'Save', press: 'btn-save', act: 'Saved /home/person/Downloads/pathlume_10.231.7.2_20260101120000.txt' },
  { name: 'Save refused', press: 'btn-save', answers: { save_report: { err: 'cannot write: Read-only file system (os error 30)' } },
    act: 'Could not save the report: cannot write: Read-only file system (os error 30)' },
  { name: 'Copy', press: 'btn-copy', act: 'Report copied' },
  { name: 'Copy refused', press: 'btn-copy', clipboard: 'refuse', act: 'Could not copy the report' },
  { name: 'Run every probe', press: 'btn-all', act: `Running every probe against ${LAB_IP}` },
  { name: 'the download', press: 'btn-dl', answers: { open_url: { ok: null } }, act: 'Opened the installer download in your browser' },
  { name: 'the download refused', press: 'btn-dl', answers: { open_url: { err: 'no browser' } }, act: 'Could not open the download: no browser' },
];

test('a person\'s answer stays 5 s while the next pass starts; then the loop\'s latest text shows', async () => {
  for (const c of ACTIONS) {
    const p = await openPage({ clipboard: c.clipboard || 'record', answers: { save_report: { ok: `/home/person/Downloads/pathlume_${LAB_IP}_20260101120000.txt` }, ...c.answers } });
    try {
      await pickLab(p);
      await p.answer('probe', { ok: TWO });
      // Late in the rest.
      await p.tick(7000);
      await p.eval((id) => document.getElementById(id).click(), c.press);
      await p.until((a) => document.getElementById('sl-act').textContent === a, c.act, c.act);
      await p.tick(1000);
      assert.equal((await p.callsOf('probe')).length, 2, `${c.name}: the next pass runs`);
      await p.emit('probe-step', STEP);
      assert.deepEqual([(await view(p)).act, (await view(p)).spin], [c.act, true], `${c.name}: held while the pass runs, its spinner turns`);
      await p.tick(3900);
      assert.equal((await view(p)).act, c.act, `${c.name}: 4.9 s later`);
      await p.tick(200);
      assert.equal((await view(p)).act, `Measuring ${LAB_IP} — ${STEP.detail}`, `${c.name}: then the loop's latest text`);
      assert.deepEqual(p.errors, [], c.name);
    } finally {
      await p.close();
    }
  }
});

test('a held answer gives way when the person acts again; Save keeps the last path in its tooltip', async () => {
  const saved = `/home/person/Downloads/pathlume_${LAB_IP}_20260101120000.txt`;
  const p = await openPage({ answers: { ...withSecond(true, true), save_report: { ok: saved } } });
  try {
    await pickLab(p);
    await p.answer('probe', { ok: TWO });
    const tip = await p.attr('btn-save', 'title');
    await p.eval(() => document.getElementById('btn-save').click());
    await p.until((a) => document.getElementById('sl-act').textContent === a, `Saved ${saved}`, 'Saved');
    assert.equal(await p.attr('btn-save', 'title'), `${tip} — last saved to ${saved}`);
    // Another answer replaces it and holds 5 s of its own.
    await p.tick(1000);
    await p.eval(() => document.getElementById('btn-copy').click());
    await p.until(() => document.getElementById('sl-act').textContent === 'Report copied', undefined, 'copied');
    await p.tick(4000);
    assert.equal(await p.text('sl-act'), 'Report copied');
    await p.tick(1000);
    assert.equal(await p.text('sl-act'), `Measured ${LAB_IP}`, 'nothing newer from the loop: its last text comes back');
    // A selection is acting again: the new unit's pass shows at once.
    await p.eval(() => document.getElementById('btn-copy').click());
    await p.until(() => document.getElementById('sl-act').textContent === 'Report copied', undefined, 'copied again');
    await pickSecond(p);
    assert.deepEqual(await view(p), { led: 'up', word: 'measuring', act: 'Measuring 10.231.7.3', spin: true, duty: null });
    // The path stays reachable with another unit's view.
    assert.equal(await p.attr('btn-save', 'title'), `${tip} — last saved to ${saved}`);
  } finally {
    await p.close();
  }
});

// What the view claims about the result it shows: this run's, or the last measured pass's.
const claim = (p) => p.eval(() => {
  const faded = (id) => Number(getComputedStyle(document.getElementById(id)).opacity) < 0.7;
  return {
    n: document.getElementById('v-n').textContent,
    alt: document.getElementById('dx-alt').textContent,
    faded: ['dx-here-now', 'dx-there-now', 'dx-canvas', 'counters', 'findings'].filter(faded),
  };
});
const FADED = ['dx-here-now', 'dx-there-now', 'dx-canvas', 'counters', 'findings'];

test('earlier results read as the last measured pass, with its time, until a pass succeeds again', async () => {
  const closedScan = { ok: { ...LAB.scan, units: [{ ...LAB.scan.units[0], iperf_open: false }] } };
  const cases = [
    { name: 'a failed pass', after: async (p) => {
      await p.tick(8000);
      await p.answer('probe', { err: `no measurement completed against ${LAB_IP}; is iperf3 listening on port 5201?` });
    }, word: 'measurement failed' },
    { name: 'the unit lost its listener', after: async (p) => {
      // The scan at 20 s finds the port closed; the pass at 8 s answers, the turn after it waits.
      await p.queue('scan', closedScan);
      await p.tick(8000);
      await p.tick(12000);
      await p.answer('probe', { ok: FOUR });
      await p.tick(8000);
      assert.equal((await p.callsOf('probe')).length, 2);
    }, word: 'no listener on that unit', at: '12:00:25' },
  ];
  for (const c of cases) {
    const p = await openPage();
    try {
      await pickLab(p);
      await p.tick(5000);
      await p.answer('probe', { ok: FOUR });
      assert.deepEqual(await claim(p), { n: '3 on this run', alt: '', faded: [] }, c.name);
      await c.after(p);
      const at = c.at || '12:00:05';
      assert.equal((await view(p)).word, c.word, c.name);
      assert.deepEqual(await claim(p), { n: `3 in the last measured pass, at ${at}`, alt: `last measured pass at ${at}`, faded: FADED }, c.name);
      assert.deepEqual(await figures(p), ['2.34Gbit/s', '611Mbit/s'], `${c.name}: kept`);
    } finally {
      await p.close();
    }
  }
  // The next pass is still earlier results until it succeeds.
  const p = await openPage();
  try {
    await pickLab(p);
    await p.answer('probe', { ok: { ...FOUR, report: { ...FOUR.report, findings: [] } } });
    await p.tick(8000);
    await p.answer('probe', { err: 'boom' });
    assert.deepEqual(await claim(p), { n: 'last measured pass at 12:00:00', alt: 'last measured pass at 12:00:00', faded: FADED });
    await p.tick(8000);
    assert.equal((await view(p)).word, 'measuring');
    assert.deepEqual(await claim(p), { n: 'last measured pass at 12:00:00', alt: 'last measured pass at 12:00:00', faded: FADED });
    await p.answer('probe', { ok: FOUR });
    assert.deepEqual(await claim(p), { n: '3 on this run', alt: '', faded: [] });
  } finally {
    await p.close();
  }
});

test('a unit without a listener: the ribbon says why nothing is measured, the advice names a port other than 5201', async () => {
  const cases = [
    { name: 'found closed by a scan', closed: true, typed: null,
      act: `${LAB_IP} has no iperf3 listener. Start it on the NAS, or pick another unit.`, alt: 'Not measured: no iperf3 listener on port 5201.' },
    { name: 'typed with port 5202', closed: false, typed: `${LAB_IP}:5202`,
      act: `${LAB_IP} has no iperf3 listener on port 5202. Start it on the NAS, or pick another unit.`, alt: 'Not measured: no iperf3 listener on port 5202.' },
    { name: 'typed with port 5201', closed: false, typed: `${LAB_IP}:5201`,
      act: `${LAB_IP} has no iperf3 listener. Start it on the NAS, or pick another unit.`, alt: 'Not measured: no iperf3 listener on port 5201.' },
  ];
  for (const c of cases) {
    // A typed port is scanned at once: the lab's scan, recorded on 5201, would speak for it.
    const scan = c.closed ? { ok: { ...LAB.scan, units: [{ ...LAB.scan.units[0], iperf_open: false }] } } : c.typed ? HOLD : { ok: LAB.scan };
    const p = await openPage({ answers: { scan, check_target: { ok: fixture('lab/check_target-refused.json') } } });
    try {
      if (c.typed) {
        await p.eval((t) => { document.getElementById('tgt-in').value = t; document.getElementById('tgt-go').click(); }, c.typed);
        await p.untilUse((ui, ip) => ui.state.sel === ip && document.getElementById('dx-state-v').textContent !== 'idle', LAB_IP, 'typed selection');
      } else {
        await pickLab(p);
      }
      assert.deepEqual([(await view(p)).word, (await view(p)).act, await p.text('dx-alt')], ['no listener on that unit', c.act, c.alt], c.name);
      await p.tick(8000);
      assert.equal(await p.text('dx-alt'), c.alt, `${c.name}: at the next look`);
      assert.deepEqual(await p.callsOf('probe'), [], c.name);
    } finally {
      await p.close();
    }
  }
  // Its port opens: the pass that follows waits for its first measurement again.
  const p = await openPage({ answers: { scan: { ok: { ...LAB.scan, units: [{ ...LAB.scan.units[0], iperf_open: false }] } } } });
  try {
    await pickLab(p);
    await p.queue('scan', { ok: LAB.scan });
    await p.tick(20000);
    await p.tick(4000);
    assert.deepEqual([(await view(p)).word, await p.text('dx-alt')], ['measuring', 'Waiting for the first measurement.']);
  } finally {
    await p.close();
  }
});

const typeTarget = (p, typed) => p.eval((t) => { document.getElementById('tgt-in').value = t; document.getElementById('tgt-go').click(); }, typed);
const rowOf = (p, ip) => p.eval((i) => {
  const row = document.querySelector(`#units .urow[data-ip="${i}"]`);
  return row ? [row.querySelector('.led').dataset.led, row.querySelector('.u-tail').textContent] : null;
}, ip);
// Settles the oldest pending `check_target`.
const answerCheck = (p, spec) => p.answer('check_target', spec);

test('a typed unit that nothing reaches is checked again: it loses its green row, and the loop looks every 8 s', async () => {
  const silent = { ...fixture('lab/check_target-silent.json'), ip: LAB_IP };
  const p = await openPage({ answers: { check_target: HOLD } });
  try {
    await typeTarget(p, LAB_IP);
    await answerCheck(p, { ok: LAB.check_target });
    await p.until(() => document.getElementById('dx-state-v').textContent === 'measuring', undefined, 'the first pass');
    assert.deepEqual(await rowOf(p, LAB_IP), ['up', 'by address']);
    const noRoute = 'unable to connect to server: No route to host';
    for (const method of ['forward', 'reverse', 'bidir']) {
      await p.emit('probe-step', { stage: 'warn', detail: `${method} failed: ${noRoute}`, kind: 'unreachable' });
    }
    await p.answer('probe', { err: noRoute });
    assert.deepEqual((await p.callsOf('check_target')).map((c) => c.target), [LAB_IP, LAB_IP], 'checked at once');
    assert.deepEqual(await rowOf(p, LAB_IP), ['wait', 'checking'], 'no claim while it is checked');
    await answerCheck(p, { ok: silent });
    assert.deepEqual(await rowOf(p, LAB_IP), ['warn', 'no answer']);
    assert.equal((await view(p)).word, 'measurement failed', 'the failure stays through the rest');

    // The turn after the rest measures nothing and says why; 8 s later it looks again.
    await p.tick(8000);
    const none = { led: 'wait', word: 'no answer at that address',
      act: `Nothing answered at ${LAB_IP} on port 5201. Check the address, or whether the unit is on.`, spin: false, duty: null };
    assert.deepEqual(await view(p), none);
    assert.equal(await p.text('dx-alt'), 'Not measured: nothing answered on port 5201.');
    assert.equal((await p.callsOf('probe')).length, 1);
    await p.tick(8000);
    assert.equal((await p.callsOf('check_target')).length, 3, 'looked at again');
    assert.deepEqual(await rowOf(p, LAB_IP), ['warn', 'no answer'], 'a look claims nothing new until it answers');
    await answerCheck(p, { ok: silent });
    await p.tick(8000);
    assert.equal((await p.callsOf('check_target')).length, 4);
    // It answers again: the next turn measures it.
    await answerCheck(p, { ok: LAB.check_target });
    assert.deepEqual(await rowOf(p, LAB_IP), ['up', 'by address']);
    await p.until(() => document.getElementById('dx-state-v').textContent === 'measuring', undefined, 'the pass after it answered');
    assert.equal((await p.callsOf('probe')).length, 2);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('which failed passes check a typed unit again: nothing reached, by the kinds the program names; not a busy server', async () => {
  // Each pass's failure, and the kind of each of its runs' warn steps.
  const asks = `no measurement completed against ${LAB_IP}; is iperf3 listening on port 5201?`;
  const cases = [
    ['unable to connect to server: No route to host', ['unreachable', 'unreachable', 'unreachable'], true],
    ['unable to connect to server: Connection timed out', ['timed_out', 'timed_out', 'timed_out'], true],
    [asks, ['refused', 'refused', 'refused'], true],
    [asks, ['refused', 'timed_out', 'refused'], true],
    [asks, ['refused', 'busy', 'refused'], false],
    ['the server is busy running a test. try again later', ['busy', 'busy', 'busy'], false],
    ['iperf3 is not available; see the note in the title bar', [], false],
    ['control socket has closed unexpectedly', ['other', 'other', 'other'], false],
    // The words alone, without a kind, say nothing to the page.
    ['unable to connect to server: Connection refused', [undefined, undefined, undefined], false],
  ];
  for (const [failure, kinds, checked] of cases) {
    const p = await openPage();
    try {
      await typeTarget(p, LAB_IP);
      await p.until(() => document.getElementById('dx-state-v').textContent === 'measuring', undefined, 'the first pass');
      for (const [i, kind] of kinds.entries()) {
        await p.emit('probe-step', { stage: 'warn', detail: `${['forward', 'reverse', 'bidir'][i]} failed: ${failure}`, kind });
      }
      await p.answer('probe', { err: failure });
      assert.equal((await p.callsOf('check_target')).length, checked ? 2 : 1, failure);
    } finally {
      await p.close();
    }
  }
  // A unit found by discovery is the scans' to look at.
  const p = await openPage();
  try {
    await pickLab(p);
    await p.emit('probe-step', { stage: 'warn', detail: 'forward failed: unable to connect to server: No route to host', kind: 'unreachable' });
    await p.answer('probe', { err: 'unable to connect to server: No route to host' });
    assert.deepEqual(await p.callsOf('check_target'), []);
  } finally {
    await p.close();
  }
});

test('not measured, and why: a host name is not told to start iperf3, nor an address where nothing answered', async () => {
  const cases = [
    { typed: 'nas.lab', answer: fixture('lab/check_target-name.json'), word: 'host name, not measured',
      act: "nas.lab is a host name, and host names are not measured: type the unit's IPv4 address.",
      alt: "Host names are not measured: type the unit's IPv4 address.", looks: false },
    { typed: '10.231.7.22', answer: fixture('lab/check_target-silent.json'), word: 'no answer at that address',
      act: 'Nothing answered at 10.231.7.22 on port 5201. Check the address, or whether the unit is on.',
      alt: 'Not measured: nothing answered on port 5201.', looks: true },
    { typed: '10.231.7.2:5202', answer: fixture('lab/check_target-refused.json'), word: 'no listener on that unit',
      act: '10.231.7.2 has no iperf3 listener on port 5202. Start it on the NAS, or pick another unit.',
      alt: 'Not measured: no iperf3 listener on port 5202.', looks: true },
  ];
  for (const c of cases) {
    // No scan answers: the lab's, recorded on 5201, would speak for a typed port.
    const p = await openPage({ answers: { scan: HOLD, check_target: { ok: c.answer } } });
    try {
      await typeTarget(p, c.typed);
      const host = c.typed.replace(/:[0-9]+$/, '');
      await p.untilUse((ui, ip) => ui.state.sel === ip && document.getElementById('dx-state-v').textContent !== 'idle', host, 'the typed selection');
      assert.deepEqual([(await view(p)).word, (await view(p)).act, await p.text('dx-alt')], [c.word, c.act, c.alt], c.typed);
      // "Run every probe" gives the same reason.
      await p.eval(() => document.getElementById('btn-all').click());
      assert.equal((await view(p)).act, c.act, `${c.typed}: run every probe`);
      await p.tick(8000);
      assert.equal((await p.callsOf('check_target')).length, c.looks ? 2 : 1, `${c.typed}: looked at again`);
      assert.deepEqual([(await view(p)).act, await p.callsOf('probe')], [c.act, []], c.typed);
    } finally {
      await p.close();
    }
  }
});

const unreached = (method) => ({ stage: 'warn', detail: `${method} failed: unable to connect to server: No route to host`, kind: 'unreachable' });
const udpOnly = { ...FOUR, report: { ...FOUR.report, runs: FOUR.report.runs.filter((run) => run.method === 'udp') } };

test('a pass with failed methods says how many in its closing status; one that reached nothing is a failed pass', async () => {
  const busy = { stage: 'warn', detail: 'reverse failed: the server is busy running a test. try again later', kind: 'busy' };
  const cases = [
    { name: 'every method measured', steps: [], answer: FOUR, view: { led: 'wait', word: 'resting', act: `Measured ${LAB_IP}` }, row: ['up', 'disc + sweep'] },
    { name: 'one of three failed', steps: [{ stage: 'warn', detail: 'bidir failed: unable to read from stream socket: Connection reset by peer', kind: 'reset' }],
      answer: TWO, view: { led: 'wait', word: 'resting', act: `Measured ${LAB_IP}: 1 of 3 methods failed` }, row: ['up', 'disc + sweep'] },
    { name: 'the link went down after the first method', steps: [unreached('reverse'), unreached('bidir')],
      answer: { ...TWO, report: { ...TWO.report, runs: TWO.report.runs.filter((run) => run.method === 'forward') } },
      view: { led: 'wait', word: 'resting', act: `Measured ${LAB_IP}: 2 of 3 methods failed` }, row: ['up', 'disc + sweep'] },
    { name: 'every TCP method reached nothing', steps: [unreached('forward'), unreached('reverse'), unreached('bidir')], answer: udpOnly,
      view: { led: 'bad', word: 'measurement failed', act: `Measuring ${LAB_IP} failed: this pc sends failed: unable to connect to server: No route to host` },
      row: ['wait', 'checking'], next: 'checking its port' },
    { name: 'a busy server is reached', steps: [unreached('forward'), busy, unreached('bidir')], answer: udpOnly,
      view: { led: 'wait', word: 'resting', act: `Measured ${LAB_IP}: 3 of 4 methods failed` }, row: ['up', 'disc + sweep'] },
  ];
  for (const c of cases) {
    const p = await openPage({ answers: { scan: HOLD } });
    try {
      await p.answer('scan', { ok: LAB.scan });
      await pickLab(p);
      for (const step of c.steps) await p.emit('probe-step', step);
      await p.answer('probe', { ok: c.answer });
      const { led, word, act } = await view(p);
      assert.deepEqual({ led, word, act }, c.view, c.name);
      assert.deepEqual(await rowOf(p, LAB_IP), c.row, `${c.name}: the row`);
      await p.tick(8000);
      // A failed pass's unit is not measured again until a scan finds its port open.
      assert.equal((await p.callsOf('probe')).length, c.next ? 1 : 2, `${c.name}: the next turn`);
      if (c.next) assert.equal((await view(p)).word, c.next, c.name);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  }
});

test('a unit found by discovery whose pass reached nothing loses its green row until a scan finds its port open', async () => {
  const p = await openPage({ answers: { scan: HOLD } });
  try {
    await p.answer('scan', { ok: LAB.scan });
    await pickLab(p);
    assert.deepEqual(await rowOf(p, LAB_IP), ['up', 'disc + sweep']);
    for (const method of ['forward', 'reverse', 'bidir']) {
      await p.emit('probe-step', { stage: 'warn', detail: `${method} failed: unable to connect to server: Connection refused`, kind: 'refused' });
    }
    await p.answer('probe', { err: `no measurement completed against ${LAB_IP}; is iperf3 listening on port 5201?` });
    assert.deepEqual(await rowOf(p, LAB_IP), ['wait', 'checking']);
    assert.deepEqual(await p.callsOf('check_target'), [], 'the scans look at it');
    await p.tick(8000);
    assert.equal((await p.callsOf('probe')).length, 1);
    // The next scan does not see it: it is stale, still not green.
    await p.tick(12000);
    await p.answer('scan', { ok: { ...LAB.scan, units: [] } });
    assert.equal((await rowOf(p, LAB_IP))[0], 'wait');
    // The one after finds its port open: green, and measured again.
    await p.tick(20000);
    await p.answer('scan', { ok: LAB.scan });
    assert.deepEqual(await rowOf(p, LAB_IP), ['up', 'disc + sweep']);
    await p.tick(8000);
    assert.equal((await p.callsOf('probe')).length, 2);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

// The ribbon's segments as drawn: label, whether faint, and the alpha of a pixel inside the
// upper or lower bar of each.
const segmentsOf = (p) => p.eval(() => {
  const canvas = document.getElementById('dx-canvas');
  const ctx = canvas.getContext('2d');
  const cells = [...document.querySelectorAll('#dx-methods .dx-m')];
  const w = canvas.width / Math.max(1, cells.length);
  const m = Math.round(canvas.height / 2);
  return cells.map((cell, i) => {
    const x = Math.round((i + 0.5) * w);
    // The rows next to the baseline's gutter: every drawn bar is at least 1 px high.
    const up = ctx.getImageData(x, m - 2, 1, 1).data[3];
    const down = ctx.getImageData(x, m + 1, 1, 1).data[3];
    return { label: cell.textContent, earlier: cell.classList.contains('is-earlier'), alpha: Math.max(up, down) };
  });
});
// The ribbon draws on the page's animation frames, which run on its clock.
const frame = (p) => p.tick(40);

test('segments that this pass did not measure are drawn faint with their pass\'s time; another port\'s are not kept', async () => {
  const p = await openPage();
  try {
    await pickLab(p);
    await p.answer('probe', { ok: FOUR });
    await frame(p);
    const full = await segmentsOf(p);
    assert.deepEqual(full.map((s) => [s.label, s.earlier]), [['this pc sends', false], ['NAS sends', false], ['both at once', false], ['datagrams', false]]);
    assert.ok(full.every((s) => s.alpha > 200), JSON.stringify(full));
    await p.tick(8000);
    await p.answer('probe', { ok: TWO });
    await frame(p);
    const kept = await segmentsOf(p);
    assert.deepEqual(kept.map((s) => [s.label, s.earlier]), [['this pc sends', false], ['NAS sends', false],
      ['both at once12:00:00', true], ['datagrams12:00:00', true]]);
    assert.ok(kept[0].alpha > 200 && kept[1].alpha > 200, 'this pass\'s at full strength');
    assert.ok(kept[2].alpha < 120 && kept[3].alpha < 120, `earlier ones faint: ${JSON.stringify(kept)}`);
    assert.equal(await p.eval(() => document.querySelectorAll('#dx-methods .dx-m')[2].title), 'both at once — measured in an earlier pass, at 12:00:00');

    // Another port: its first answer keeps none of the old port's segments.
    await p.tick(8000);
    await typeTarget(p, `${LAB_IP}:5202`);
    // The pass in flight was asked on 5201: dropped. The next is asked on 5202.
    await p.answer('probe', { ok: FOUR });
    await p.until(() => __fake.pending.some((c) => c.name === 'probe' && c.args.port === 5202), undefined, 'the pass on 5202');
    await p.answer('probe', { ok: TWO });
    assert.deepEqual((await segmentsOf(p)).map((s) => [s.label, s.earlier]), [['this pc sends', false], ['NAS sends', false]]);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

test('a port typed during a pass drops that pass; results kept from the old port name it', async () => {
  const cases = [
    { name: 'nothing measured before', first: false, n: '', alt: `Not measured: no iperf3 listener on port 5202.`, figures: ['–', '–'] },
    { name: 'a result of port 5201 on screen', first: true, n: '3 in the last measured pass on port 5201, at 12:00:00',
      alt: 'last measured pass on port 5201 at 12:00:00', figures: ['2.34Gbit/s', '611Mbit/s'] },
  ];
  for (const c of cases) {
    // The scan asked on 5202 stays unanswered: the lab's, recorded on 5201, would speak for it.
    const p = await openPage({ answers: { scan: HOLD, check_target: { ok: fixture('lab/check_target-refused.json') } } });
    try {
      await p.answer('scan', { ok: LAB.scan });
      await pickLab(p);
      if (c.first) {
        await p.answer('probe', { ok: FOUR });
        await p.tick(8000);
      }
      assert.equal((await view(p)).word, 'measuring', c.name);
      await typeTarget(p, `${LAB_IP}:5202`);
      await p.until(() => document.querySelector(`#units .urow[data-ip="10.231.7.2"] .u-tail`).textContent === 'no iperf3', undefined, 'the check');
      // The 5201 pass ends as if it had measured.
      await p.answer('probe', { ok: TWO });
      const shown = await view(p);
      assert.notEqual(shown.act, `Measured ${LAB_IP}`, c.name);
      assert.deepEqual([shown.word, await p.text('v-n'), await p.text('dx-alt'), await figures(p)],
        ['no listener on that unit', c.n, c.alt, c.figures], c.name);
      assert.equal((await p.callsOf('probe')).length, c.first ? 2 : 1, `${c.name}: nothing is measured on 5202`);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  }
});

test('the rest counts elapsed time: a step of the system clock either way neither skips nor stretches it', async () => {
  for (const step of [3600e3, -3600e3, 5e3, -60e3]) {
    const p = await openPage({ answers: { scan: HOLD } });
    try {
      await p.answer('scan', { ok: LAB.scan });
      await pickLab(p);
      await p.answer('probe', { ok: TWO });
      await p.tick(2000);
      assert.equal((await view(p)).duty, 'next run in 6s', `${step}`);
      const now = await p.eval(() => Date.now());
      await p.context.clock.setSystemTime(new Date(now + step));
      await p.tick(1000);
      assert.equal((await view(p)).duty, 'next run in 5s', `${step}: the countdown goes on`);
      await p.tick(4000);
      assert.equal((await p.callsOf('probe')).length, 1, `${step}: not skipped`);
      await p.tick(1000);
      assert.equal((await p.callsOf('probe')).length, 2, `${step}: not stretched`);
      // A stale row's age is elapsed time too: it was seen before the step.
      await p.tick(14000);
      await p.answer('scan', { ok: { ...LAB.scan, units: [] } });
      await p.tick(5000);
      assert.deepEqual(await rowOf(p, LAB_IP), ['up', 'seen 25s ago'], `${step}: the age`);
    } finally {
      await p.close();
    }
  }
});

test('a typed host name shows its own texts at once, and no findings are promised for it', async () => {
  const texts = { word: 'host name, not measured', alt: "Host names are not measured: type the unit's IPv4 address.",
    empty: 'No findings: host names are not measured.' };
  const cases = [
    { name: 'while another unit\'s pass runs', during: true },
    { name: 'with nothing running', during: false },
  ];
  for (const c of cases) {
    const p = await openPage({ answers: { adapter_for: HOLD, check_target: { ok: fixture('lab/check_target-name.json') } } });
    try {
      if (c.during) {
        await pickLab(p);
        await p.answer('adapter_for', { ok: LAB.adapter_for });
        assert.equal((await view(p)).word, 'measuring');
      }
      await typeTarget(p, 'nas.lab');
      // Its route is still being looked for: nothing else is waited for.
      await p.until(() => document.getElementById('who-ip').textContent === 'nas.lab', undefined, 'the selection');
      const seen = { word: (await view(p)).word, alt: await p.text('dx-alt'), empty: await p.text('v-empty') };
      assert.deepEqual(seen, texts, c.name);
      await p.answer('adapter_for', { err: 'not an address' });
      if (c.during) await p.answer('probe', { ok: TWO });
      await p.until(() => document.getElementById('sl-act').textContent.startsWith('nas.lab'), undefined, 'the loop\'s turn');
      assert.deepEqual({ word: (await view(p)).word, alt: await p.text('dx-alt'), empty: await p.text('v-empty') }, texts, `${c.name}: later`);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  }
});
