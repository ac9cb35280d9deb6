// The style sheet: the console's look, the narrow-window rules, hiding and reduced motion, and
// what has to fit: the ribbon's note and figures, long findings, the pane's column rules, focus
// rings, the Links list's name and the version cell.
// Screenshots of each width are kept under artefacts/page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, close, openPage, fixture, LAB } from './harness.mjs';

before(launch);
after(close);

const SCAN = {
  ok: {
    interfaces: LAB.scan.interfaces,
    notes: [],
    units: [
      LAB.scan.units[0],
      { ip: '10.231.7.9', hostname: '', model: '', via: [], instance: null, iperf_open: true, source: 'iperf3' },
      { ip: '10.231.7.20', hostname: 'office-nas-with-a-long-name', model: 'VX-2100', via: [], instance: null, iperf_open: false, source: 'vexa' },
    ],
  },
};
const ADAPTERS = {
  ok: [...LAB.adapters, {
    iface: { alias: 'usb0', ipv4: '192.168.8.2', prefix: 24 },
    nic: { ...LAB.adapters[0].nic, alias: 'usb0', name: 'AX88179', ipv4: '192.168.8.2', is_usb: true, link_speed: '1 Gbps',
      parent_name: 'USB hub', hub_siblings: ['Keyboard', 'Webcam'] },
  }],
};

async function measure(p) {
  return p.eval(() => {
    const box = (sel) => {
      const n = document.querySelector(sel);
      if (!n || n.getClientRects().length === 0) return null;
      const r = n.getBoundingClientRect();
      return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
    };
    const row = document.querySelector('#units .urow');
    return {
      toolbarText: box('#btn-here .tb-t') !== null,
      toolbarGlyph: box('#btn-here .tb-ic') !== null,
      rail: box('#rail'),
      main: box('#main'),
      stats: box('#cap-stats'),
      rowTracks: getComputedStyle(row).gridTemplateColumns.split(' ').length,
      ipUnderName: box('#units .urow .u-ip').y > box('#units .urow .u-host').y,
      rowHidden: ['.u-model', '.u-tail'].map((c) => box('#units .urow ' + c) === null),
      linkHidden: ['.n-speed', '.n-where'].map((c) => box('#links .nrow ' + c) === null),
      dxTracks: getComputedStyle(document.getElementById('dx-body')).gridTemplateColumns,
      thereAlign: getComputedStyle(document.getElementById('dx-there')).textAlign,
      bodyScroll: document.documentElement.scrollHeight <= innerHeight && document.documentElement.scrollWidth <= innerWidth,
    };
  });
}

test('narrow windows: 1180, 1120, 980, 900 and 660 px, each with a screenshot', async () => {
  const widths = [1180, 1121, 1120, 980, 900, 660];
  for (const width of widths) {
    const p = await openPage({ width, height: 820, answers: { scan: SCAN, adapters: ADAPTERS } });
    try {
      await p.eval(() => document.querySelector('#units .urow').click());
      const m = await measure(p);
      const tag = `width ${width}`;
      assert.equal(m.toolbarText, width > 1120, tag);
      assert.equal(m.toolbarGlyph, true, tag);
      assert.equal(m.stats !== null, width > 900, tag);
      assert.equal(m.bodyScroll, true, `${tag}: nothing scrolls at body level`);
      if (width > 980) {
        assert.equal(m.rail.w, Math.round(264 * 1.15), tag);
        assert.equal(m.rowTracks, 3, tag);
        assert.deepEqual([m.ipUnderName, m.rowHidden, m.linkHidden], [false, [false, false], [false, false]], tag);
        assert.equal(m.dxTracks.startsWith('142px'), true, tag);
      } else {
        assert.equal(m.rowTracks, 2, tag);
        // The tail stays, on a line of its own: a row says its state in words at every width.
        assert.deepEqual([m.ipUnderName, m.rowHidden, m.linkHidden], [true, [true, false], [true, true]], tag);
      }
      if (width > 660) {
        if (width <= 980) {
          assert.equal(m.rail.w, 168, tag);
          assert.equal(m.dxTracks.startsWith('104px'), true, tag);
        }
        assert.equal(m.rail.x < m.main.x && m.rail.y === m.main.y, true, `${tag}: rail beside the main area`);
        assert.equal(m.thereAlign, 'right', tag);
      } else {
        assert.equal(m.rail.w, width, `${tag}: full width`);
        assert.equal(m.rail.y < m.main.y, true, `${tag}: rail above the main area`);
        assert.ok(m.rail.h <= Math.ceil(0.34 * (820 - 2 * 27)) + 1, `${tag}: at most 34 % of the height (${m.rail.h})`);
        assert.equal(m.dxTracks.split(' ').length, 1, tag);
        assert.equal(m.thereAlign, 'left', tag);
      }
      await p.screenshot(`width-${width}`);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  }
});

test('the console look: dark ground, violet and teal sides, LEDs by state, labels in one style', async () => {
  const p = await openPage({ answers: { scan: SCAN, adapters: ADAPTERS } });
  try {
    const look = await p.eval(() => {
      const cs = (sel) => getComputedStyle(document.querySelector(sel));
      const rootVar = (v) => getComputedStyle(document.documentElement).getPropertyValue(v).trim();
      const ledColour = (value) => {
        const dot = document.createElement('span');
        dot.className = 'led';
        dot.dataset.led = value;
        document.body.appendChild(dot);
        const s = getComputedStyle(dot);
        const out = [s.backgroundColor, s.width, s.animationName];
        dot.remove();
        return out;
      };
      return {
        ground: cs('body').backgroundColor,
        glows: cs('body').backgroundImage.match(/radial-gradient/g).length,
        here: rootVar('--here'),
        there: rootVar('--there'),
        hereFigure: cs('#dx-here-now').color,
        thereFigure: cs('#dx-there-now').color,
        speed: cs('#links .n-speed').color,
        leds: ['up', 'warn', 'bad', 'wait'].map(ledColour),
        labels: ['.stat-k', '.rhead-t', '.dx-h', '.v-h', '.who-k'].map((sel) => {
          const s = cs(sel);
          return [s.textTransform, s.fontWeight, Math.round(parseFloat(s.letterSpacing) / parseFloat(s.fontSize) * 100) / 100,
            Math.round(parseFloat(s.fontSize) * 100) / 100];
        }),
        mono: cs('body').fontFamily.split(',').map((f) => f.trim().replace(/"/g, '')),
        tabular: cs('body').fontVariantNumeric,
        caption: Math.round(parseFloat(cs('header.cap').height) * 10) / 10,
        status: Math.round(parseFloat(cs('footer.sline').height) * 10) / 10,
        selection: cs('body').userSelect,
        inputSelection: cs('#tgt-in').userSelect,
      };
    });
    assert.deepEqual(look, {
      ground: 'rgb(11, 26, 46)',
      glows: 2,
      here: '#b39aff',
      there: '#35d6c6',
      hereFigure: 'rgb(179, 154, 255)',
      thereFigure: 'rgb(53, 214, 198)',
      speed: 'rgb(53, 214, 198)',
      leds: [['rgb(39, 174, 96)', '6px', 'none'], ['rgb(230, 160, 32)', '6px', 'none'], ['rgb(231, 76, 60)', '6px', 'none'],
        ['rgba(231, 236, 243, 0.4)', '6px', 'breathe']],
      labels: Array(5).fill(['uppercase', '600', 0.14, 10.93]),
      mono: ['Cascadia Mono', 'Cascadia Code', 'Consolas', 'JetBrains Mono', 'DejaVu Sans Mono', 'Courier New', 'monospace'],
      tabular: 'tabular-nums',
      caption: 34.5,
      status: 27.6,
      selection: 'none',
      inputSelection: 'text',
    });
    await p.screenshot('console-1180');
  } finally {
    await p.close();
  }
});

test('hidden wins over every display rule a class carries', async () => {
  const p = await openPage({ answers: { scan: SCAN, adapters: ADAPTERS } });
  try {
    const shown = await p.eval(() => {
      const sels = ['.stat', '#cap-stats', '#cap-tools', '.tb-btn', '#tgt', '.urow', '.nrow', '.led', '.spin', '#dx-body', '#counters',
        '#duplex', '.save-fab', '#empty-main', '.sl-cell', '.rcycle', '.who-id', '.chip'];
      return sels.map((sel) => {
        const n = document.querySelector(sel);
        n.hidden = true;
        const display = getComputedStyle(n).display;
        n.hidden = false;
        return [sel, display];
      });
    });
    for (const [sel, display] of shown) assert.equal(display, 'none', sel);
    // And the regions that start hidden are not on screen.
    for (const id of ['run', 'units-note', 'sl-peer', 'sl-spin', 'sl-duty', 'cap-note', 'who-model', 'who-inst']) {
      assert.equal(await p.shown(id), false, id);
    }
  } finally {
    await p.close();
  }
});

test('reduced motion: LEDs, spinners and the checking hairline stand still', async () => {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    const p = await openPage({ reducedMotion, answers: { scan: { hold: true }, server_status: { ok: { ...LAB.server_status, state: 'stopped' } } } });
    try {
      await p.use((ui) => {
        ui.state.units.set('10.0.0.2', { row: { ip: '10.0.0.2', hostname: '', model: '', iperf_open: false, source: 'vexa' }, misses: 0, lastSeen: Date.now(), checking: true, manual: false });
        ui.renderUnits();
        document.getElementById('sl-spin').hidden = false;
      });
      const names = await p.eval(() => [
        getComputedStyle(document.querySelector('#cap-listener .led')).animationName,
        getComputedStyle(document.getElementById('sl-spin')).animationName,
        getComputedStyle(document.querySelector('#units-cycle .spin')).animationName,
        getComputedStyle(document.querySelector('#units .urow.is-checking'), '::after').animationName,
      ]);
      const moving = reducedMotion === 'reduce' ? ['none', 'none', 'none', 'none'] : ['breathe', 'turn', 'turn', 'pulse'];
      assert.deepEqual(names, moving, reducedMotion);
    } finally {
      await p.close();
    }
  }
});

test('motion moves in held steps on one 100 ms grid, at the periods and extremes of the look', async () => {
  // The LEDs that the document itself starts breathing have begun before the script or after.
  for (const scriptLate of [false, true]) {
    await motionOnTheGrid(scriptLate);
  }
});

async function motionOnTheGrid(scriptLate) {
  const p = await openPage({ scriptLate, answers: { scan: { hold: true }, server_status: { ok: { ...LAB.server_status, state: 'stopped' } } } });
  const tag = scriptLate ? 'script served after the first frame' : 'script served at once';
  try {
    // Started at odd moments, so the grid cannot come from the page's load time. The page's
    // clock is the fake one; the document's timeline runs on the real one.
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    await pause(37);
    await p.use((ui) => {
      ui.state.units.set('10.0.0.2', { row: { ip: '10.0.0.2', hostname: '', model: '', iperf_open: false, source: 'vexa' }, misses: 0, lastSeen: Date.now(), checking: true, manual: false });
      ui.renderUnits();
    });
    await pause(53);
    await p.eval(() => { document.getElementById('sl-spin').hidden = false; });
    const settled = () => p.eval(() => document.getAnimations().every((a) => a.startTime !== null && a.startTime % 100 === 0));
    // An animation that the engine has not started by the page's walk is aligned in one of the
    // page's next frames, and those run on the fake clock: each round lets the engine render
    // once, then gives the page one frame, as a browser does, for the frames the page allows.
    for (let i = 0; i < 30 && !(await settled()); i++) {
      await p.resized('body');
      await p.tick(16);
    }
    const seen = await p.eval(() => {
      return document.getAnimations().map((a) => {
        const frames = a.effect.getKeyframes();
        const opacities = frames.map((f) => Number(f.opacity)).filter((v) => !Number.isNaN(v));
        return {
          name: a.animationName,
          duration: a.effect.getTiming().duration,
          start: a.startTime,
          offsets: frames.map((f) => f.computedOffset),
          easings: [...new Set(frames.slice(0, -1).map((f) => f.easing))],
          low: opacities.length ? Math.min(...opacities) : null,
          high: opacities.length ? Math.max(...opacities) : null,
        };
      });
    });
    const want = { breathe: [1900, 0.35, 1], turn: [800, null, null], pulse: [1100, 0.15, 0.9] };
    assert.deepEqual([...new Set(seen.map((a) => a.name))].sort(), ['breathe', 'pulse', 'turn'], tag);
    for (const a of seen) {
      const [duration, low, high] = want[a.name];
      assert.equal(a.duration, duration, a.name);
      assert.deepEqual([a.low, a.high], [low, high], a.name);
      assert.equal(a.start % 100, 0, `${tag}: ${a.name} starts on the grid (${a.start})`);
      for (const offset of a.offsets) {
        const ms = offset * duration;
        assert.ok(Math.abs(ms - Math.round(ms / 100) * 100) < 0.5, `${a.name}: keyframe at ${ms} ms`);
      }
      // A turn is one interval cut in 8 steps of 100 ms; the fades hold each keyframe's value.
      assert.deepEqual(a.easings, a.name === 'turn' ? ['steps(8)'] : ['steps(1)'], a.name);
    }
  } finally {
    await p.close();
  }
}

test('--ui scales the type and the derived heights, and nothing else', async () => {
  const p = await openPage({ answers: { scan: SCAN } });
  try {
    const at = (ui) => p.eval((v) => {
      document.documentElement.style.setProperty('--ui', v);
      const px = (sel, prop) => parseFloat(getComputedStyle(document.querySelector(sel))[prop]);
      return {
        data: px('body', 'fontSize'), fig: px('#dx-here-now', 'fontSize'), id: px('#who-ip', 'fontSize'),
        cap: px('header.cap', 'height'), sline: px('footer.sline', 'height'), rail: px('#rail', 'width'), tb: px('#btn-all', 'height'),
        rowTrack: getComputedStyle(document.querySelector('#units .urow')).gridTemplateColumns.split(' ').at(-1),
        led: px('.led', 'width'), canvas: px('#dx-canvas', 'height'),
      };
    }, String(ui));
    const big = await at(1.15);
    const small = await at(1.0);
    for (const key of ['data', 'fig', 'id', 'cap', 'sline', 'rail', 'tb']) {
      assert.ok(Math.abs(big[key] / small[key] - 1.15) < 0.01, `${key}: ${big[key]} against ${small[key]}`);
    }
    assert.deepEqual([big.rowTrack, big.led, big.canvas], [small.rowTrack, small.led, small.canvas]);
  } finally {
    await p.close();
  }
});

// The window's pixels at the given points (CSS px at scale 1), as [r, g, b].
async function pixels(p, points) {
  const png = await p.page.screenshot({ animations: 'disabled' });
  return p.eval(async ([data, pts]) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + data;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return pts.map(([x, y]) => [...ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data.slice(0, 3)]);
  }, [png.toString('base64'), points]);
}
const near = (a, b, d = 4) => a.every((v, i) => Math.abs(v - b[i]) <= d);
const PANEL = [18, 38, 66];
const RULE = [30, 58, 95];

const pickUnit = (p, ip = '10.231.7.2') => p.eval((i) => document.querySelector(`#units .urow[data-ip="${i}"]`).click(), ip);
const FOUR = fixture('probe/four-methods.json');

test('ribbon: the baseline stops short of the waiting note, whatever the width', async () => {
  for (const width of [1180, 900]) {
    const p = await openPage({ width });
    try {
      await pickUnit(p);
      await p.tick(50);
      const at = await p.eval(() => {
        const canvas = document.getElementById('dx-canvas');
        const c = canvas.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(document.getElementById('dx-alt'));
        const t = range.getBoundingClientRect();
        const y = c.top + Math.round(canvas.height / 2) * (c.height / canvas.height);
        return { note: range.toString(), y, top: t.top, bottom: t.bottom, rows: [Math.floor(y), Math.floor(y) + 1],
          xs: { far: c.left + 4, before: t.left - 3, after: t.right + 3 } };
      });
      assert.equal(at.note, 'Waiting for the first measurement.');
      const tag = `width ${width}`;
      if (at.y < at.top || at.y > at.bottom) continue; // the note sits off the baseline
      const seen = await pixels(p, at.rows.flatMap((y) => [[at.xs.far, y], [at.xs.before, y], [at.xs.after, y]]));
      // The row that carries the line, found far from the note.
      const row = seen[0].reduce((a, v, i) => a + Math.abs(v - PANEL[i]), 0) >= seen[3].reduce((a, v, i) => a + Math.abs(v - PANEL[i]), 0) ? 0 : 3;
      const line = seen[row];
      assert.ok(!near(line, PANEL, 8), `${tag}: the baseline is drawn (${line})`);
      assert.deepEqual([near(seen[row + 1], line, 8), near(seen[row + 2], line, 8)], [false, false],
        `${tag}: the baseline runs through the note (${seen[row + 1]} / ${seen[row + 2]} against ${line})`);
    } finally {
      await p.close();
    }
  }
});

test('ribbon: the two figures on one height, figures of 100 Gbit/s and more inside their track', async () => {
  const report = (mbits) => ({ runs: [
    { method: 'forward', streams: [{ desktop_receives: false, mbits, retransmits: 0 }] },
    { method: 'reverse', streams: [{ desktop_receives: true, mbits, retransmits: 0 }] },
  ], findings: [] });
  const faults = [];
  for (const width of [1920, 1180, 980, 900]) {
    const p = await openPage({ width });
    try {
      await pickUnit(p);
      for (const [name, r] of [['lab report', FOUR.report], ['100 Gbit/s', report(100000)], ['400 Gbit/s', report(400000)],
        ['999.99 Gbit/s', report(999990)]]) {
        const m = await p.use((ui, rep) => {
          ui.applyReport(rep, 'x');
          const rect = (n) => n.getBoundingClientRect();
          const plot = rect(document.getElementById('dx-plot'));
          return ['dx-here', 'dx-there'].map((id) => {
            const side = rect(document.getElementById(id));
            const fig = document.getElementById(id + '-now');
            const range = document.createRange();
            range.selectNodeContents(fig);
            const ink = [...range.getClientRects()].filter((t) => t.width > 0);
            return {
              text: fig.textContent,
              top: rect(fig).top,
              inTrack: ink.every((t) => t.left >= side.left - 0.5 && t.right <= side.right + 0.5),
              offPlot: ink.every((t) => t.right <= plot.left + 0.5 || t.left >= plot.right - 0.5),
            };
          });
        }, r);
        const tag = `${name} at ${width} px`;
        const [here, there] = m;
        if (Math.abs(here.top - there.top) > 0.5) faults.push(`${tag}: figures at ${here.top} and ${there.top}`);
        for (const side of m) if (!side.inTrack || !side.offPlot) faults.push(`${tag}: ${side.text} spills out of its track`);
      }
      if (width === 1180 || width === 900) await p.screenshot(`ribbon-figures-${width}`);
    } finally {
      await p.close();
    }
  }
  assert.deepEqual(faults, []);
});

test('findings: a long unbroken token wraps instead of scrolling the list sideways', async () => {
  const token = 'x'.repeat(40) + '/' + 'ABCDEFGHIJ'.repeat(30);
  const report = { runs: [], findings: [
    { severity: 'critical', owner: 'desktop', title: 'Token ' + token, plain: 'See ' + token + ' for the rest.', evidence: [token, 'short'] },
    { severity: 'info', owner: 'nas', title: 'Another', plain: 'Plain.', evidence: [] },
  ] };
  for (const width of [1180, 900]) {
    const p = await openPage({ width });
    try {
      await pickUnit(p);
      const m = await p.use((ui, rep) => {
        ui.applyReport(rep, 'x');
        for (const row of document.querySelectorAll('#findings .frow')) row.open = true;
        const list = document.getElementById('findings');
        const run = document.getElementById('run');
        return { list: [list.scrollWidth, list.clientWidth], run: [run.scrollWidth, run.clientWidth] };
      }, report);
      assert.ok(m.list[0] <= m.list[1], `width ${width}: the list scrolls sideways (${m.list})`);
      assert.ok(m.run[0] <= m.run[1], `width ${width}: the view overflows (${m.run})`);
    } finally {
      await p.close();
    }
  }
});

test('"This computer" pane: a rule parts every column from the one before it, with one, two or three columns', async () => {
  for (const [width, columns] of [[980, 1], [1180, 2], [1920, 3]]) {
    const p = await openPage({ width, height: 1000, answers: { adapters: ADAPTERS } });
    try {
      await p.eval(() => document.getElementById('btn-here').click());
      const rows = await p.eval(() => [...document.querySelectorAll('.hp-dl')].flatMap((dl) => {
        const items = [...dl.querySelectorAll('.hp-row')];
        const lefts = [...new Set(items.map((r) => Math.round(r.getBoundingClientRect().left)))].sort((a, b) => a - b);
        return items.map((r) => {
          const b = r.getBoundingClientRect();
          return { column: lefts.indexOf(Math.round(b.left)), columns: lefts.length, left: b.left, y: b.top + b.height / 2, key: r.firstChild.textContent };
        });
      }));
      const tag = `width ${width}`;
      assert.equal(Math.max(...rows.map((r) => r.columns)), columns, tag);
      const seen = await pixels(p, rows.flatMap((r) => [-2, -1, 0, 1].map((dx) => [r.left + dx, r.y])));
      const ruled = rows.map((r, i) => seen.slice(i * 4, i * 4 + 4).some((px) => near(px, RULE, 3)));
      assert.deepEqual(ruled, rows.map((r) => r.column > 0), `${tag}: rule beside rows ${rows.map((r) => r.key + '@' + r.column).join(', ')}`);
      await p.screenshot(`here-pane-${width}`);
    } finally {
      await p.close();
    }
  }
});

test('focus rings: every element the keyboard reaches shows its whole ring', async () => {
  for (const width of [1180, 900]) {
    const p = await openPage({ width, answers: { scan: SCAN, adapters: ADAPTERS } });
    try {
      await pickUnit(p);
      await p.use((ui, rep) => ui.applyReport(rep, 'x'), FOUR.report);
      await p.eval(() => document.activeElement.blur());
      const clipped = [];
      const seen = new Set();
      for (let i = 0; i < 60; i++) {
        await p.page.keyboard.press('Tab');
        const ring = await p.eval(() => {
          const n = document.activeElement;
          if (!n || n === document.body) return null;
          const cs = getComputedStyle(n);
          const name = n.id || (n.dataset.ip ? 'row ' + n.dataset.ip : n.tagName.toLowerCase() + '.' + (n.parentElement.className || ''));
          // The address input shows its focus on the whole form: a --brand border and halo.
          if (n.id === 'tgt-in') return { name, shown: getComputedStyle(n.closest('.tgt')).borderTopColor === 'rgb(42, 138, 255)', cut: [] };
          if (cs.outlineStyle === 'none' || parseFloat(cs.outlineWidth) < 1) return { name, shown: false };
          const grow = parseFloat(cs.outlineOffset) + parseFloat(cs.outlineWidth);
          const r = n.getBoundingClientRect();
          const ring = { l: r.left - grow, t: r.top - grow, r: r.right + grow, b: r.bottom + grow };
          let clip = { l: 0, t: 0, r: innerWidth, b: innerHeight, by: 'the window' };
          const cut = [];
          const check = (c, by) => {
            if (ring.l < c.l - 0.5 || ring.t < c.t - 0.5 || ring.r > c.r + 0.5 || ring.b > c.b + 0.5) cut.push(by);
          };
          check(clip, 'the window');
          for (let a = n.parentElement; a && a !== document.documentElement; a = a.parentElement) {
            const s = getComputedStyle(a);
            if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
            const b = a.getBoundingClientRect();
            check({ l: b.left + a.clientLeft, t: b.top + a.clientTop, r: b.left + a.clientLeft + a.clientWidth, b: b.top + a.clientTop + a.clientHeight },
              a.id || a.className);
          }
          return { name, shown: true, cut };
        });
        if (!ring) continue;
        if (seen.has(ring.name)) break;
        seen.add(ring.name);
        if (!ring.shown) clipped.push(`${ring.name}: no ring`);
        else if (ring.cut.length) clipped.push(`${ring.name}: cut by ${ring.cut.join(', ')}`);
      }
      for (const name of ['tgt-go', 'btn-here', 'win-close', 'btn-copy', 'row 10.231.7.2']) assert.ok(seen.has(name), `width ${width}: ${name} reached`);
      assert.deepEqual(clipped, [], `width ${width}`);
    } finally {
      await p.close();
    }
  }
});

test('the Links list is a named list of its adapters', async () => {
  const p = await openPage({ answers: { adapters: ADAPTERS } });
  try {
    await p.until(() => document.querySelectorAll('#links .nrow').length === 2, undefined, 'links');
    const list = p.page.getByRole('list', { name: 'Local adapters' });
    assert.equal(await list.count(), 1);
    assert.equal(await list.getByRole('listitem').count(), 2);
  } finally {
    await p.close();
  }
});

const CLOSED_UNIT = { ip: '10.231.7.44', hostname: 'closet-nas', model: 'VX-1100', via: ['10.231.7.1'], instance: null, iperf_open: false, source: 'vexa' };

test('the version cell: health\'s version, then the report\'s parts, back to the version for a new unit, never empty', async () => {
  const cases = [
    { name: 'version and stamp', health: LAB.health, report: { tool_version: '0.1.0', generated_local: '2026-01-01 12:00:00' },
      after: '0.1.0 · 2026-01-01 12:00:00' },
    { name: 'version alone', health: LAB.health, report: { tool_version: '0.1.0', generated_local: null }, after: '0.1.0' },
    { name: 'stamp alone', health: LAB.health, report: { generated_local: '2026-01-01 12:00:00' }, after: '2026-01-01 12:00:00' },
    { name: 'neither', health: LAB.health, report: {}, after: null },
    { name: 'no iperf3 version', health: { ...LAB.health, iperf3_version: null }, report: {}, after: null },
    { name: 'health fails', health: null, report: { tool_version: '0.1.0' }, after: '0.1.0' },
  ];
  for (const c of cases) {
    const health = c.health ? { ok: c.health } : { err: 'cannot run iperf3' };
    const p = await openPage({ answers: { health, scan: { ok: { ...LAB.scan, units: [LAB.scan.units[0], CLOSED_UNIT] } } } });
    try {
      const cell = () => p.eval(() => {
        const n = document.getElementById('sl-ver');
        return n.hidden || n.getClientRects().length === 0 ? null : n.textContent;
      });
      const version = (c.health && c.health.iperf3_version) || null;
      assert.equal(await cell(), version, `${c.name}: at boot`);
      await pickUnit(p);
      await p.use((ui, rep) => ui.applyReport({ runs: [], findings: [], ...rep }, 'x'), c.report);
      assert.equal(await cell(), c.after, `${c.name}: after a report`);
      await pickUnit(p, CLOSED_UNIT.ip);
      assert.equal(await cell(), version, `${c.name}: another unit selected`);
    } finally {
      await p.close();
    }
  }
});

const typeTarget = (p, typed) => p.eval((t) => { document.getElementById('tgt-in').value = t; document.getElementById('tgt-go').click(); }, typed);

test('at every width from 900 px each row says its state in words, whole', async () => {
  const units = [
    LAB.scan.units[0],
    { ip: '10.231.7.20', hostname: 'office-nas-with-a-long-name', model: 'VX-2100', via: [], instance: null, iperf_open: false, source: 'vexa' },
    { ip: '10.231.7.21', hostname: '', model: '', via: [], instance: null, iperf_open: true, source: 'iperf3' },
  ];
  const silent = { ...fixture('lab/check_target-silent.json'), ip: '10.231.7.22' };
  for (const width of [1920, 1180, 980, 900]) {
    const p = await openPage({ width, answers: { scan: { ok: { ...LAB.scan, units } }, check_target: { ok: silent } } });
    try {
      await typeTarget(p, '10.231.7.22');
      await typeTarget(p, 'nas.lab');
      await p.until(() => document.querySelectorAll('#units .urow').length === 5, undefined, 'the rows');
      const tails = await p.eval(() => [...document.querySelectorAll('#units .urow')].map((row) => {
        const tail = row.querySelector('.u-tail');
        const box = tail.getBoundingClientRect();
        const rowBox = row.getBoundingClientRect();
        return [row.dataset.ip, tail.textContent, box.width > 0 && tail.scrollWidth <= tail.clientWidth && box.bottom <= rowBox.bottom + 0.5];
      }));
      assert.deepEqual(tails, [
        ['10.231.7.2', 'disc + sweep', true], ['10.231.7.21', 'port sweep', true], ['10.231.7.20', 'no iperf3', true],
        ['10.231.7.22', 'no answer', true], ['nas.lab', 'not measured', true],
      ], `${width} px`);
      if (width <= 980) await p.screenshot(`rows-in-words-${width}`);
    } finally {
      await p.close();
    }
  }
});

test('the status line is whole at 900 and 1180 px, and the refusal of a form covers no control or heading', async () => {
  const silent = { ...fixture('lab/check_target-silent.json'), ip: '10.231.7.22' };
  const texts = [
    { typed: '10.231.7.22', act: 'Nothing answered at 10.231.7.22 on port 5201. Check the address, or whether the unit is on.' },
    { typed: '10.231.7.2:5209', act: '10.231.7.2 has no iperf3 listener on port 5209. Start it on the NAS, or pick another unit.' },
    { typed: null, act: 'Measuring 10.231.7.2 failed: no measurement completed against 10.231.7.2; is iperf3 listening on port 5201?' },
  ];
  for (const width of [1180, 900]) {
    for (const c of texts) {
      const p = await openPage({ width, answers: { scan: { hold: true }, check_target: { ok: c.typed === '10.231.7.22' ? silent : fixture('lab/check_target-refused.json') } } });
      try {
        if (c.typed) {
          await typeTarget(p, c.typed);
        } else {
          await p.answer('scan', { ok: LAB.scan });
          await p.eval(() => document.querySelector('#units .urow').click());
          await p.answer('probe', { err: 'no measurement completed against 10.231.7.2; is iperf3 listening on port 5201?' });
        }
        await p.until((want) => document.getElementById('sl-act').textContent === want, c.act, `${width} px: the text`);
        const line = await p.eval(() => {
          const act = document.getElementById('sl-act');
          const box = act.getBoundingClientRect();
          const foot = document.querySelector('footer.sline').getBoundingClientRect();
          // Every line of the text inside the status line and the window.
          const range = document.createRange();
          range.selectNodeContents(act);
          const inside = [...range.getClientRects()].every((r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5
            && r.top >= foot.top - 0.5 && r.bottom <= foot.bottom + 0.5 && r.bottom <= innerHeight);
          return { inside, clipped: act.scrollWidth > act.clientWidth };
        });
        assert.deepEqual(line, { inside: true, clipped: false }, `${width} px: ${c.act}`);
        assert.equal(await p.eval(() => document.documentElement.scrollHeight <= innerHeight), true, `${width} px: nothing scrolls`);
        await p.screenshot(`status-whole-${width}-${(c.typed || 'failed').replace(/[^0-9a-z]/g, '')}`);
      } finally {
        await p.close();
      }
    }
    const p = await openPage({ width });
    try {
      await p.eval(() => document.querySelector('#units .urow').click());
      await p.answer('probe', { ok: fixture('probe/two-methods.json') });
      await typeTarget(p, '010.231.007.002');
      await p.until(() => !document.getElementById('tgt-why').hidden, undefined, 'the refusal');
      const covered = await p.eval(() => {
        const why = document.getElementById('tgt-why');
        const hit = (n) => {
          const r = n.getBoundingClientRect();
          const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return !!top && !why.contains(top) && (n.contains(top) || top.contains(n));
        };
        const seen = (n) => {
          const r = n.getBoundingClientRect();
          const x = r.left + r.width / 2;
          const y = r.top + r.height / 2;
          return r.width > 0 && x >= 0 && x < innerWidth && y >= 0 && y < innerHeight;
        };
        const nodes = [...document.querySelectorAll('button, input, h2, .who-id, .who-via, .rhead')].filter(seen);
        return nodes.filter((n) => !hit(n)).map((n) => n.id || n.className);
      });
      assert.deepEqual(covered, [], `${width} px: nothing under the refusal`);
    } finally {
      await p.close();
    }
  }
});
