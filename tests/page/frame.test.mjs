// The document, the caption, the status line, boot and the listener poll.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, close, openPage, LAB } from './harness.mjs';

before(launch);
after(close);

const HOLD = { hold: true };

test('the document carries every region with its texts, names and tooltips', async () => {
  const p = await openPage({ answers: { server_status: HOLD } });
  try {
    const doc = await p.eval(() => {
      const q = (id) => document.getElementById(id);
      const t = (id) => q(id) && q(id).textContent;
      return {
        lang: document.documentElement.lang,
        title: document.title,
        css: document.querySelector('head link[rel=stylesheet]').getAttribute('href'),
        last: document.body.lastElementChild.outerHTML,
        inline: document.querySelectorAll('script:not([src])').length,
        handlers: [...document.querySelectorAll('*')].filter((n) => [...n.attributes].some((a) => a.name.startsWith('on'))).length,
        symbols: [...document.querySelectorAll('svg.symbols symbol')].map((s) => [s.id, s.getAttribute('viewBox')]),
        symbolsHidden: document.querySelector('svg.symbols').getAttribute('aria-hidden'),
        capDrag: document.querySelector('header.cap').getAttribute('data-drag-region'),
        statsDrag: q('cap-stats').getAttribute('data-drag-region'),
        undragged: ['cap-tools', 'cap-win'].map((id) => q(id).hasAttribute('data-drag-region')),
        stats: [...document.querySelectorAll('#cap-stats .stat')].map((s) => [s.title, s.querySelector('.stat-k').textContent, s.querySelector('.stat-v').id]),
        input: ['spellcheck', 'autocomplete', 'placeholder', 'aria-label'].map((a) => q('tgt-in').getAttribute(a)),
        go: [t('tgt-go'), q('tgt-go').type],
        here: [q('btn-here').className, t('btn-here'), q('btn-here').title],
        all: [q('btn-all').className, t('btn-all')],
        dl: [q('btn-dl').className, q('btn-dl').title],
        win: ['win-min', 'win-max', 'win-close'].map((id) => [q(id).className, q(id).getAttribute('aria-label')]),
        units: [q('units').className, q('units').getAttribute('role'), q('units').getAttribute('aria-label')],
        links: [q('links').className, q('links').getAttribute('aria-label')],
        cycle: [q('units-cycle').className, q('units-cycle').title, t('units-age')],
        empty: t('units-empty'),
        save: [q('btn-save').className, q('btn-save').disabled, t('btn-save'), q('btn-save').title],
        emptyMain: [t('em-h'), t('em-p'), q('em-p').hidden],
        run: q('run').hidden,
        who: [t('who-ip'), q('who-model').hidden, q('who-inst').className, q('who-inst').hidden, t('who-alias'), t('who-via').startsWith('THROUGH')],
        dx: [t('dx-h'), t('dx-ceil-label'), q('dx-state').querySelector('.led').dataset.led, t('dx-state-v'), t('dx-here-now'), t('dx-there-now')],
        canvas: [q('dx-canvas').width, q('dx-canvas').height, q('dx-canvas').getAttribute('aria-hidden')],
        sides: [q('dx-here').querySelector('.dx-lbl').textContent, q('dx-there').querySelector('.dx-lbl').textContent],
        counters: q('counters').tagName,
        verdict: [q('v-top').querySelector('h2').textContent, q('btn-copy').className, t('btn-copy'), q('findings').className, t('v-empty')],
        main: [q('main').tagName, q('main').className, q('rail').tagName, q('rail').className],
        footer: [...document.querySelector('footer.sline').children].map((c) => c.id || c.firstElementChild.id),
        status: [q('sl-led').dataset.led, t('sl-listener'), q('sl-peer').hidden, q('sl-spin').hidden, t('sl-act'), q('sl-duty').hidden, q('sl-ver').className],
      };
    });
    assert.deepEqual(doc, {
      lang: 'en',
      title: 'Pathlume',
      css: 'app.css',
      last: '<script type="module" src="app.js"></script>',
      inline: 0,
      handlers: 0,
      symbols: [['mark-pathlume', '0 0 48 48'], ['mark-here', '0 0 512 512'], ['mark-save', '0 0 24 24'], ['mark-dl', '0 0 24 24']],
      symbolsHidden: 'true',
      capDrag: '',
      statsDrag: '',
      undragged: [false, false],
      stats: [
        ['iperf3 listener on this computer', 'LISTENER', 'cap-listener-v'],
        ['local interfaces with a usable IPv4 address', 'LINKS', 'cap-links-v'],
        ['Vexa units on the roster', 'UNITS', 'cap-units-v'],
      ],
      input: ['false', 'off', 'IP, host or host:port', 'Address of an iperf3 listener to add'],
      go: ['Go', 'submit'],
      here: ['tb-btn tb-here', 'This computer', 'This computer — its adapters, and the listener a NAS would test towards'],
      all: ['tb-btn', 'Run every probe'],
      dl: ['tb-btn tb-icon', 'Download the latest Pathlume installer'],
      win: [['wbtn', 'Minimize'], ['wbtn', 'Maximize'], ['wbtn wbtn-x', 'Close']],
      units: ['rlist', 'listbox', 'Vexa units'],
      links: ['rlist rlist-nic', 'Local adapters'],
      cycle: ['rcycle', 'discovery cycle', '–'],
      empty: 'Looking for Vexa units on every link. Nothing found yet.',
      save: ['save-fab', true, 'Save report', 'Save the report of the last run as a text file'],
      emptyMain: ['Pick a unit on the left to start measuring it.',
        'The listener is already running, so a NAS can test towards this computer without anything being started here.',
        // Not until a poll says the listener is reachable.
        true],
      run: true,
      who: ['–', true, 'chip chip-inst', true, '–', true],
      dx: ['Duplex', 'ceiling –', 'wait', 'idle', '–', '–'],
      canvas: [1600, 360, 'true'],
      sides: ['This computer sends', 'The NAS sends'],
      counters: 'DL',
      verdict: ['Findings', 'abtn', 'Copy report', 'flist', 'Findings appear once both directions have been measured.'],
      main: ['MAIN', 'main', 'ASIDE', 'rail'],
      footer: ['sl-led', 'sl-peer', 'sl-spin', 'sl-duty', 'sl-ver'],
      status: ['wait', 'listener starting', true, true, 'Starting up', true, 'sl-cell sl-ver'],
    });
    assert.deepEqual(p.errors, []);
    assert.deepEqual(await p.eval(() => __fake.violations), []);
  } finally {
    await p.close();
  }
});

test('boot: health, then one listener poll, then links and discovery; polls keep their pace', async () => {
  const p = await openPage({ answers: { health: HOLD, server_status: HOLD, scan: HOLD } });
  try {
    assert.deepEqual(await p.names(), ['health']);
    assert.equal(await p.text('sl-ver'), '');
    await p.answer('health', { ok: LAB.health });
    assert.deepEqual(await p.names(), ['health', 'server_status']);
    assert.equal(await p.text('sl-ver'), 'iperf 3.12 (cJSON 1.7.15)');
    // Until the first poll answers: "starting" beside a breathing LED.
    assert.equal(await p.text('cap-listener-v'), 'starting');
    assert.equal(await p.text('sl-listener'), 'listener starting');
    assert.equal(await p.attr('sl-led', 'data-led'), 'wait');
    await p.tick(10000);
    assert.deepEqual(await p.names(), ['health', 'server_status'], 'nothing else starts before the first poll answers');

    await p.answer('server_status', { ok: LAB.server_status });
    assert.deepEqual(await p.names(), ['health', 'server_status', 'adapters', 'scan']);
    assert.deepEqual(await p.callsOf('scan'), [{ port: 5201, sweepSubnets: true }]);
    assert.deepEqual(await p.callsOf('adapters'), [{}]);
    assert.deepEqual(await p.callsOf('server_status'), [{}]);

    // Every 3 s a poll starts, answered or not; the scan that never answers holds nothing up.
    await p.tick(9000);
    assert.equal((await p.callsOf('server_status')).length, 4);
    assert.equal((await p.callsOf('scan')).length, 1);
    await p.tick(51000);
    assert.equal((await p.callsOf('adapters')).length, 2, 'adapters again after 60 s');
  } finally {
    await p.close();
  }
});

test('health: its version, a missing version, a failure, and the caption note for a missing or old iperf3', async () => {
  const problem = 'iperf3 was not found next to the application. Reinstall, or place iperf3 in the program folder.';
  const old = "This computer's iperf3 3.9 is older than 3.11: its both-at-once (--bidir) report cannot be read. Install iperf3 3.11 or later.";
  const cases = [
    { name: 'version', health: { ok: LAB.health }, ver: 'iperf 3.12 (cJSON 1.7.15)', note: null },
    { name: 'no version', health: { ok: { iperf3: '/usr/bin/iperf3', iperf3_version: null, problem: null } }, ver: '', note: null },
    { name: 'failure', health: { err: 'cannot run iperf3: boom' }, ver: '', note: null },
    { name: 'no client', health: { ok: { iperf3: null, iperf3_version: null, problem } }, ver: '', note: problem },
    { name: 'a client before 3.11', health: { ok: { iperf3: '/usr/bin/iperf3', iperf3_version: 'iperf 3.9 (cJSON 1.7.13)', problem: old } },
      ver: 'iperf 3.9 (cJSON 1.7.13)', note: old },
    { name: 'markup in the note', health: { ok: { iperf3: null, iperf3_version: '<b>3</b>', problem: '<img src=x onerror="window.ran=1">' } },
      ver: '<b>3</b>', note: '<img src=x onerror="window.ran=1">' },
  ];
  for (const c of cases) {
    const p = await openPage({ answers: { health: c.health } });
    try {
      const seen = await p.eval(() => ({
        ver: document.getElementById('sl-ver').textContent,
        noteShown: !document.getElementById('cap-note').hidden && document.getElementById('cap-note').getClientRects().length > 0,
        note: document.getElementById('cap-note-t').textContent,
        tip: document.getElementById('cap-note').title,
        inCaption: !!document.getElementById('cap-note').closest('header.cap'),
        elements: document.querySelectorAll('#cap-note img, #sl-ver b').length,
        ran: window.ran === 1,
      }));
      assert.equal(seen.ver, c.ver, c.name);
      assert.equal(seen.noteShown, c.note !== null, c.name);
      if (c.note !== null) assert.deepEqual([seen.note, seen.tip, seen.inCaption], [c.note, c.note, true], c.name);
      assert.deepEqual([seen.elements, seen.ran], [0, false], c.name);
      // Boot goes on whatever health answered.
      assert.ok((await p.names()).includes('scan'), c.name);
    } finally {
      await p.close();
    }
  }
});

test('listener poll: LED, caption word, status-line word and tooltip for every state', async () => {
  const status = (over) => ({ ok: { state: 'listening', port: 5201, addresses: ['10.0.0.2', '192.168.1.4'], detail: null, last_peer: null, ...over } });
  const cases = [
    { answer: status({}), led: 'up', cap: '5201 up', line: 'listener 5201 reachable',
      tip: 'iperf3 listener on this computer, on 10.0.0.2, 192.168.1.4', claim: true },
    { answer: status({ state: 'blocked' }), led: 'warn', cap: '5201 blocked', line: 'listener 5201 blocked from outside',
      tip: 'iperf3 listener on this computer, on 10.0.0.2, 192.168.1.4' },
    { answer: status({ state: 'failed', port: 5202, addresses: [], detail: 'iperf3 server exited with code 1' }), led: 'bad',
      cap: '5202 failed', line: 'listener 5202 failed to start', tip: 'failed: iperf3 server exited with code 1' },
    { answer: status({ state: 'stopped', addresses: [] }), led: 'wait', cap: '5201 off', line: 'listener 5201 stopped',
      tip: 'iperf3 listener on this computer, on every adapter' },
    { answer: status({ state: 'stopped', detail: '' }), led: 'wait', cap: '5201 off', line: 'listener 5201 stopped',
      tip: 'iperf3 listener on this computer, on 10.0.0.2, 192.168.1.4' },
    { answer: status({ state: 'restarting' }), led: 'wait', cap: '5201 restarting', line: 'listener 5201 restarting',
      tip: 'iperf3 listener on this computer, on 10.0.0.2, 192.168.1.4' },
    { answer: status({ state: 'constructor' }), led: 'wait', cap: '5201 constructor', line: 'listener 5201 constructor',
      tip: 'iperf3 listener on this computer, on 10.0.0.2, 192.168.1.4' },
    { answer: status({ state: '<i>x</i>', detail: '<script>window.ran=1</script>' }), led: 'wait', cap: '5201 <i>x</i>',
      line: 'listener 5201 <i>x</i>', tip: '<i>x</i>: <script>window.ran=1</script>' },
  ];
  const p = await openPage({ answers: { server_status: cases[0].answer } });
  try {
    for (const [i, c] of cases.entries()) {
      if (i > 0) {
        await p.queue('server_status', c.answer);
        await p.tick(3000);
      }
      const seen = await p.eval(() => {
        const cap = document.getElementById('cap-listener');
        return {
          led: cap.querySelector('.led').dataset.led,
          cap: document.getElementById('cap-listener-v').textContent,
          bold: document.querySelector('#cap-listener-v b').textContent,
          markup: document.querySelectorAll('#cap-listener-v *').length,
          lineLed: document.getElementById('sl-led').dataset.led,
          line: document.getElementById('sl-listener').textContent,
          tip: cap.title,
          // The empty view's "The listener is already running…" is said only while it is.
          claim: !document.getElementById('em-p').hidden && document.getElementById('em-p').getClientRects().length > 0,
        };
      });
      assert.deepEqual(seen, { led: c.led, cap: c.cap, bold: c.cap.split(' ')[0], markup: 1, lineLed: c.led, line: c.line, tip: c.tip,
        claim: c.claim === true }, `case ${i}`);
    }
    assert.equal(await p.eval(() => window.ran === 1), false);
  } finally {
    await p.close();
  }
});

test('listener poll: a failure shows only in the status line; the next answer restores it; last peer', async () => {
  const ok = { ok: { ...LAB.server_status, state: 'listening', detail: null, last_peer: null } };
  const p = await openPage({ answers: { server_status: ok } });
  try {
    assert.equal(await p.hidden('sl-peer'), true);
    for (const bad of [{ err: 'listener lock failed' }, { ok: null }, { ok: { port: 5201 } }, { ok: [] }]) {
      await p.queue('server_status', bad);
      await p.tick(3000);
      assert.deepEqual(
        [await p.text('sl-listener'), await p.attr('sl-led', 'data-led'), await p.text('cap-listener-v'),
          await p.eval(() => document.querySelector('#cap-listener .led').dataset.led), await p.hidden('em-p')],
        ['listener unavailable', 'bad', '5201 up', 'up', true], JSON.stringify(bad));
    }
    await p.queue('server_status', { ok: { ...ok.ok, last_peer: '10.231.7.2' } });
    await p.tick(3000);
    assert.deepEqual([await p.text('sl-listener'), await p.attr('sl-led', 'data-led'), await p.hidden('em-p')], ['listener 5201 reachable', 'up', false]);
    assert.deepEqual([await p.hidden('sl-peer'), await p.text('sl-peer')], [false, 'last peer 10.231.7.2']);
    await p.queue('server_status', { ok: { ...ok.ok, last_peer: '' } });
    await p.tick(3000);
    assert.equal(await p.hidden('sl-peer'), true);
    await p.queue('server_status', { ok: { ...ok.ok, last_peer: '10.231.7.3' } });
    await p.tick(3000);
    assert.deepEqual([await p.hidden('sl-peer'), await p.text('sl-peer')], [false, 'last peer 10.231.7.3']);
  } finally {
    await p.close();
  }
});

test('the status line helpers: the spinner follows the busy flag alone; an empty duty hides its cell', async () => {
  const p = await openPage({ answers: { server_status: HOLD } });
  try {
    const seen = await p.use((ui) => {
      const spin = () => !document.getElementById('sl-spin').hidden;
      const out = [];
      ui.setAct('Measuring 10.0.0.5', true); out.push(spin());
      ui.setAct('something else'); out.push(spin());
      ui.setAct('Idle', false); out.push(spin());
      ui.setAct('Measuring quietly'); out.push(spin());
      ui.setDuty('next run in 8s');
      out.push([document.getElementById('sl-duty').hidden, document.getElementById('sl-duty').textContent]);
      ui.setDuty('');
      out.push([document.getElementById('sl-duty').hidden, document.getElementById('sl-duty').textContent]);
      return out;
    });
    assert.deepEqual(seen, [true, true, false, false, [false, 'next run in 8s'], [true, '']]);
  } finally {
    await p.close();
  }
});

test('window buttons: minimise, maximise, and close with stop set first', async () => {
  const p = await openPage();
  try {
    await p.eval(() => {
      document.getElementById('win-min').click();
      document.getElementById('win-max').click();
      document.getElementById('win-max').click();
    });
    assert.deepEqual(await p.eval(() => __fake.windowOps.map((o) => o.op)), ['minimize', 'toggleMaximize', 'toggleMaximize']);
    assert.equal(await p.use((ui) => ui.state.stop), false);
    await p.eval(() => document.getElementById('win-close').click());
    assert.deepEqual(await p.eval(() => __fake.windowOps.at(-1)), { op: 'close', stop: true });
    // The discovery loop ends at its next turn: no scan after the pause.
    const scans = (await p.callsOf('scan')).length;
    await p.tick(60000);
    assert.equal((await p.callsOf('scan')).length, scans);
    // The page adds no drag handler of its own: the shell's script does that.
    await p.eval(() => document.querySelector('header.cap').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, detail: 2 })));
    assert.deepEqual(await p.eval(() => __fake.windowOps.filter((o) => o.op !== 'close' && o.op !== 'minimize').length), 2);
  } finally {
    await p.close();
  }
});

test('the content security policy holds: an inline script added later does not run', async () => {
  const p = await openPage();
  try {
    await p.eval(() => {
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true;';
      document.body.appendChild(s);
    });
    await p.until(() => __fake.violations.length > 0, undefined, 'a policy violation');
    assert.equal(await p.eval(() => window.inlineRan === true), false);
    assert.deepEqual(p.errors.filter((e) => !/Content Security Policy/.test(e)), []);
  } finally {
    await p.close();
  }
});
