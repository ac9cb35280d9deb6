// The duplex ribbon: what this computer sends above the baseline, what the NAS sends below
// it, one segment per method, scaled to the link's ceiling. Read back from the canvas's
// pixels; screenshots with two and with four segments are kept.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, close, openPage, fixture, LAB } from './harness.mjs';

before(launch);
after(close);

const HOLD = { hold: true };
const TWO = fixture('probe/two-methods.json');
const FOUR = fixture('probe/four-methods.json');
const route = (speed) => ({ ok: { ...LAB.adapter_for, nic: { ...LAB.adapter_for.nic, link_speed: speed } } });

// Per segment, the painted extent in bitmap rows: how far the violet side reaches above
// the baseline and the teal side below it, along the segment's middle column.
function readRibbon(ui) {
  const canvas = document.getElementById('dx-canvas');
  const W = canvas.width;
  const H = canvas.height;
  const data = canvas.getContext('2d').getImageData(0, 0, W, H).data;
  const at = (x, y) => data.slice((y * W + x) * 4, (y * W + x) * 4 + 4);
  const violet = ([r, g, b, a]) => a > 100 && r > 150 && b > 200 && g < 190;
  const teal = ([r, g, b, a]) => a > 100 && g > 170 && r < 120;
  const n = ui.state.segs.length || 1;
  const m = Math.round(H / 2);
  const segments = [];
  for (let i = 0; i < n; i++) {
    const x = Math.floor((i + 0.5) * (W / n));
    let up = 0;
    let down = 0;
    let upElse = 0;
    let downElse = 0;
    for (let y = 0; y < m; y++) { if (violet(at(x, y))) up++; if (teal(at(x, y))) upElse++; }
    for (let y = m + 1; y < H; y++) { if (teal(at(x, y))) down++; if (violet(at(x, y))) downElse++; }
    let top = null;
    for (let y = 0; y < m; y++) if (violet(at(x, y))) { top = y; break; }
    segments.push({ up, down, wrongSide: upElse + downElse, top });
  }
  return { W, H, cssW: canvas.getBoundingClientRect().width, segments };
}

async function showReport(p, report) {
  await p.use((ui, r) => ui.applyReport(r, 'x'), report);
  await p.tick(50);
  return p.use(readRibbon);
}

const pickLab = (p) => p.eval(() => document.querySelector('#units .urow').click());

test('two methods: "this pc sends" fills only the upper half, "NAS sends" only the lower', async () => {
  const p = await openPage({ answers: { probe: HOLD, adapter_for: route('10 Gbps') } });
  try {
    await pickLab(p);
    const r = await showReport(p, TWO.report);
    assert.equal(r.segments.length, 2);
    const [fwd, rev] = r.segments;
    const h = Math.round(r.H / 2) - 7 - 1;
    assert.deepEqual([fwd.down, fwd.wrongSide, rev.up, rev.wrongSide], [0, 0, 0, 0]);
    // 2342 of 10,000 and 611 of 10,000 of the half height.
    assert.ok(Math.abs(fwd.up - 0.2342 * h) <= 2, `forward height ${fwd.up} of ${h}`);
    assert.ok(Math.abs(rev.down - 0.0611 * h) <= 2, `reverse height ${rev.down} of ${h}`);
    assert.deepEqual(await p.eval(() => [...document.querySelectorAll('#dx-methods .dx-m')].map((m) => m.textContent)), ['this pc sends', 'NAS sends']);
    await p.screenshot('ribbon-two');
  } finally {
    await p.close();
  }
});

test('four methods, each in its own segment, in method order; the view with its counters and findings', async () => {
  const p = await openPage({ answers: { probe: HOLD, adapter_for: route('2.5 Gbps') } });
  try {
    await pickLab(p);
    const r = await showReport(p, FOUR.report);
    assert.deepEqual(await p.use((ui) => ui.state.segs.map((s) => s.method)), ['forward', 'reverse', 'bidir', 'udp']);
    const [fwd, rev, bidir, udp] = r.segments;
    assert.ok(fwd.up > 0 && fwd.down === 0, 'forward: upper only');
    assert.ok(rev.up === 0 && rev.down > 0, 'reverse: lower only');
    assert.ok(bidir.up > 0 && bidir.down > 0, 'both at once: both halves');
    assert.ok(udp.up === 0 && udp.down > 0, 'datagrams: lower only');
    assert.ok(fwd.up > bidir.up && bidir.down < rev.down * 2, 'heights follow the means');
    await p.screenshot('ribbon-four');
    await p.eval(() => { document.getElementById('btn-save').focus(); });
    await p.screenshot('measurement-view');
  } finally {
    await p.close();
  }
});

test('scale: a value above the ceiling stops at the hairline; without a ceiling the largest value fills it', async () => {
  const over = { runs: [{ method: 'forward', method_label: 'f', streams: [{ desktop_receives: false, mbits: 2342 }] },
    { method: 'reverse', method_label: 'r', streams: [{ desktop_receives: true, mbits: 611 }] }] };
  for (const [speed, want] of [['100 Mbps', { fwdTop: 8, full: true }], ['no speed', { fwdTop: 8, full: true }]]) {
    const p = await openPage({ answers: { probe: HOLD, adapter_for: route(speed) } });
    try {
      await pickLab(p);
      const r = await showReport(p, over);
      const h = Math.round(r.H / 2) - 7 - 1;
      const [fwd, rev] = r.segments;
      assert.ok(fwd.top >= want.fwdTop - 1 && fwd.top <= want.fwdTop, `${speed}: the bar reaches the ceiling hairline, not past it (${fwd.top})`);
      assert.ok(Math.abs(fwd.up - h) <= 1, `${speed}: full height ${fwd.up} of ${h}`);
      if (speed === '100 Mbps') assert.ok(Math.abs(rev.down - h) <= 1, 'also clamped');
      else assert.ok(Math.abs(rev.down - (611 / 2342) * h) <= 2, `scaled to the largest: ${rev.down}`);
    } finally {
      await p.close();
    }
  }
});

test('samples draw instead of the mean, the bitmap follows the screen at most at twice its density', async () => {
  const p = await openPage({ deviceScaleFactor: 3, answers: { probe: HOLD, adapter_for: route('1 Gbps') } });
  try {
    await pickLab(p);
    let r = await showReport(p, { runs: [{ method: 'forward', method_label: 'f', streams: [{ desktop_receives: false, mbits: 900 }] }] });
    assert.equal(r.W, Math.round(r.cssW * 2), 'device pixel ratio 3 is drawn at 2');
    assert.equal(r.H, 124 * 2);
    const h = Math.round(r.H / 2) - Math.round(7 * 2) - 2;
    assert.ok(Math.abs(r.segments[0].up - 0.9 * h) <= 2, `mean block ${r.segments[0].up}`);
    for (const v of [100, 200, 300, 400]) await p.emit('probe-sample', { method: 'forward', here_mbits: v });
    await p.tick(50);
    r = await p.use(readRibbon);
    // The middle column falls on a sample bar of 200 or 300, not on the 900 block.
    assert.ok(r.segments[0].up < 0.35 * h && r.segments[0].up > 0.15 * h, `a sample, not the mean: ${r.segments[0].up}`);
    await p.screenshot('ribbon-samples');
  } finally {
    await p.close();
  }
});

test('the ribbon draws only when something changed', async () => {
  const p = await openPage({ answers: { probe: HOLD } });
  try {
    await pickLab(p);
    await p.tick(100);
    await p.eval(() => {
      window.__draws = 0;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...args) { window.__draws++; return clear.apply(this, args); };
    });
    await p.tick(2000);
    assert.equal(await p.eval(() => window.__draws), 0, 'idle: no drawing');
    await p.emit('probe-sample', { here_mbits: 10 });
    await p.emit('probe-sample', { here_mbits: 20 });
    await p.tick(100);
    assert.equal(await p.eval(() => window.__draws), 1, 'two samples in one frame: one drawing');
    await p.page.setViewportSize({ width: 1000, height: 820 });
    // The engine reports the canvas's new size with its next real frame.
    await p.until(() => innerWidth === 1000);
    await p.resized('#dx-canvas');
    await p.tick(100);
    assert.equal(await p.eval(() => window.__draws), 2, 'a resize of the canvas draws again');
    await p.eval(() => document.querySelector('#units .urow').click());
    await p.tick(1000);
    assert.equal(await p.eval(() => window.__draws), 2, 'selecting the selected unit changes nothing');
  } finally {
    await p.close();
  }
});
