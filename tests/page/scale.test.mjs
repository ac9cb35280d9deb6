// A roster of thousands of units: the motion's alignment and the roster's redraw must not grow
// with the rows, and the page must stay usable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, close, openPage, LAB } from './harness.mjs';

before(launch);
after(close);

const HOLD = { hold: true };
const unitAt = (i, over = {}) => ({
  ip: `10.${40 + (i >> 16)}.${(i >> 8) & 255}.${i & 255}`, hostname: `unit-${i}`, model: 'VX-4200', via: ['10.0.0.1'],
  instance: null, iperf_open: i % 3 === 0, source: 'vexa', ...over,
});
const units = (n) => Array.from({ length: n }, (_, i) => unitAt(i + 1));
const scanOf = (list) => ({ ok: { interfaces: LAB.scan.interfaces, units: list, notes: [] } });

// Puts `n` entries on the roster as a scan in flight shows them: every row checking, so every
// row runs its hairline.
async function rosterOf(p, n) {
  await p.use((ui, list) => {
    for (const row of list) ui.state.units.set(row.ip, { row, misses: 0, lastSeen: Date.now(), checking: true, manual: false });
    ui.renderUnits();
  }, units(n));
  await p.until(() => document.getAnimations().length > 0 && document.getAnimations().every((a) => a.startTime !== null),
    undefined, 'every animation started');
}

test('motion: the hairlines of a whole roster starting at once are aligned in work that grows with the rows, not their square', async () => {
  const seen = {};
  for (const n of [100, 400]) {
    const p = await openPage({ answers: { scan: HOLD } });
    try {
      await p.use((ui, list) => {
        for (const row of list) ui.state.units.set(row.ip, { row, misses: 0, lastSeen: Date.now(), checking: false, manual: false });
        ui.renderUnits();
      }, units(n));
      // Counts every read of an animation's start time from here on; the test reads through
      // the engine's own getter.
      await p.use((ui) => {
        const desc = Object.getOwnPropertyDescriptor(Animation.prototype, 'startTime');
        window.__startOf = (a) => desc.get.call(a);
        window.__reads = 0;
        Object.defineProperty(Animation.prototype, 'startTime', {
          configurable: true,
          get() { window.__reads += 1; return desc.get.call(this); },
          set(v) { desc.set.call(this, v); },
        });
        // A scan begins: every row starts its hairline in the same frame.
        for (const entry of ui.state.units.values()) entry.checking = true;
        ui.renderUnits();
      });
      // Started at the frame's moment and moved onto the grid by the page, every one of them.
      await p.until((count) => {
        const lines = document.getAnimations().filter((a) => a.animationName === 'pulse');
        return lines.length === count && lines.every((a) => __startOf(a) !== null && __startOf(a) % 100 === 0);
      }, n, `${n} hairlines on the grid`);
      seen[n] = await p.eval(() => ({ running: document.getAnimations().length, reads: __reads }));
    } finally {
      await p.close();
    }
  }
  for (const n of [100, 400]) {
    assert.ok(seen[n].reads <= 3 * seen[n].running,
      `${n} rows: ${seen[n].reads} reads of a start time for ${seen[n].running} running animations`);
  }
});

test('roster: a redraw of an unchanged roster writes nothing and keeps its rows and their motion', async () => {
  const p = await openPage({ answers: { scan: HOLD } });
  try {
    await rosterOf(p, 60);
    const result = await p.use((ui) => {
      const list = document.getElementById('units');
      const rows = [...list.children];
      const motion = document.getAnimations();
      const records = [];
      const watch = new MutationObserver((r) => records.push(...r));
      watch.observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
      ui.renderUnits();
      ui.renderUnits();
      records.push(...watch.takeRecords());
      watch.disconnect();
      return {
        writes: records.length,
        same: [...list.children].every((node, i) => node === rows[i]) && list.children.length === rows.length,
        motion: document.getAnimations().length === motion.length && motion.every((a) => a.playState === 'running'),
      };
    });
    assert.deepEqual(result, { writes: 0, same: true, motion: true });
  } finally {
    await p.close();
  }
});

test('roster: a changed unit, a new and a dropped one touch only their own rows', async () => {
  const p = await openPage({ answers: { scan: HOLD } });
  try {
    await rosterOf(p, 30);
    const result = await p.use((ui) => {
      const list = document.getElementById('units');
      const before = new Map([...list.children].map((node) => [node.dataset.ip, node]));
      const records = [];
      const watch = new MutationObserver((r) => records.push(...r));
      watch.observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
      // The first closed unit opens (its row moves to the open group), one goes, one comes.
      const order = () => [...list.children].map((node) => node.dataset.ip);
      const opened = order().find((ip) => ui.state.units.get(ip).row.iperf_open !== true);
      const gone = order()[3];
      ui.state.units.get(opened).row = { ...ui.state.units.get(opened).row, iperf_open: true, source: 'iperf3' };
      ui.state.units.delete(gone);
      ui.state.units.set('10.39.0.1', { row: { ip: '10.39.0.1', hostname: 'new', model: '', iperf_open: true, source: 'vexa' }, misses: 0, lastSeen: Date.now(), checking: false, manual: false });
      ui.renderUnits();
      records.push(...watch.takeRecords());
      watch.disconnect();
      const rowOf = (node) => (node.nodeType === 1 ? node : node.parentNode).closest('.urow');
      const touched = new Set(records.map((r) => (r.target === list
        ? [...r.addedNodes, ...r.removedNodes].map((n) => n.dataset.ip)
        : [rowOf(r.target).dataset.ip])).flat());
      const kept = [...list.children].filter((node) => before.get(node.dataset.ip) === node).length;
      return {
        touched: [...touched].sort(),
        expected: [opened, gone, '10.39.0.1'].sort(),
        order: order(),
        wanted: ui.orderedUnits().map((e) => e.row.ip),
        kept,
        count: list.children.length,
        text: list.querySelector(`[data-ip="${opened}"] .u-tail`).textContent,
      };
    });
    assert.deepEqual(result.touched, result.expected);
    assert.deepEqual(result.order, result.wanted);
    assert.equal(result.count, 30);
    assert.equal(result.kept, 29, 'every row but the new one is the row that was there');
    assert.equal(result.text, 'port sweep');
  } finally {
    await p.close();
  }
});

test('2,000 units: a click selects, typing types and the rail scrolls while a scan runs', async () => {
  const p = await openPage({ answers: { scan: scanOf(units(2000)) } });
  try {
    await p.tick(0);
    assert.equal(await p.eval(() => document.querySelectorAll('#units .urow').length), 2000);
    // The next scan stays in flight: every row shows its hairline meanwhile.
    await p.queue('scan', HOLD);
    await p.tick(20000);
    assert.equal(await p.eval(() => document.querySelectorAll('#units .urow.is-checking').length), 2000);

    const target = '#units .urow:nth-child(7)';
    const ip = await p.eval((s) => document.querySelector(s).dataset.ip, target);
    // Real pointer events; the page's frames wait on its stopped clock, so no actionability wait.
    const box = await p.page.locator(target).boundingBox();
    await p.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    assert.equal(await p.use((ui) => ui.state.sel), ip);
    assert.deepEqual(await p.eval(() => [...document.querySelectorAll('#units .urow.is-sel')].map((n) => n.dataset.ip)), [ip]);
    assert.equal(await p.text('who-ip'), ip);

    await p.page.focus('#tgt-in');
    await p.page.keyboard.type('10.1.2.3:5202');
    assert.equal(await p.eval(() => document.getElementById('tgt-in').value), '10.1.2.3:5202');

    const scrolled = await p.use((ui) => {
      const rail = document.getElementById('rail');
      rail.scrollTop = rail.scrollHeight;
      ui.renderUnits();
      return rail.scrollTop > 0 && rail.scrollTop === document.getElementById('rail').scrollTop;
    });
    assert.equal(scrolled, true);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});
