// The style sheet: the console's look, the narrow-window rules, hiding and reduced motion.
// Screenshots of each width are kept under artefacts/page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, close, openPage, LAB } from './harness.mjs';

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
        assert.deepEqual([m.ipUnderName, m.rowHidden, m.linkHidden], [true, [true, true], [true, true]], tag);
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
      await p.eval(() => {
        state.units.set('10.0.0.2', { row: { ip: '10.0.0.2', hostname: '', model: '', iperf_open: false, source: 'vexa' }, misses: 0, lastSeen: Date.now(), checking: true, manual: false });
        renderUnits();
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
  const p = await openPage({ answers: { scan: { hold: true }, server_status: { ok: { ...LAB.server_status, state: 'stopped' } } } });
  try {
    // Started at odd moments, so the grid cannot come from the page's load time. The page's
    // clock is the fake one; the document's timeline runs on the real one.
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    await pause(37);
    await p.eval(() => {
      state.units.set('10.0.0.2', { row: { ip: '10.0.0.2', hostname: '', model: '', iperf_open: false, source: 'vexa' }, misses: 0, lastSeen: Date.now(), checking: true, manual: false });
      renderUnits();
    });
    await pause(53);
    await p.eval(() => { document.getElementById('sl-spin').hidden = false; });
    const settled = () => p.eval(() => document.getAnimations().every((a) => a.startTime !== null && a.startTime % 100 === 0));
    for (let i = 0; i < 100 && !(await settled()); i++) await pause(20);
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
    assert.deepEqual([...new Set(seen.map((a) => a.name))].sort(), ['breathe', 'pulse', 'turn']);
    for (const a of seen) {
      const [duration, low, high] = want[a.name];
      assert.equal(a.duration, duration, a.name);
      assert.deepEqual([a.low, a.high], [low, high], a.name);
      assert.equal(a.start % 100, 0, `${a.name} starts on the grid (${a.start})`);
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
});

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
