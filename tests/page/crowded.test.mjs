// The states that crowd the page, at every width the window allows and beyond: no caption
// figure cut, nothing under "Save report", every status text in reach. Screenshots at 1180
// and 900 px are kept under artefacts/page; real_window_crowded.py runs the same checks in
// the real window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launch, close, openPage, LAB } from './harness.mjs';

before(launch);
after(close);

const PROBLEM = 'iperf3 was not found next to the application. Reinstall, or place iperf3 in the program folder.';
const FAILED = 'no measurement completed against 10.231.7.2; is iperf3 listening on port 5201?';
const LONG_UNIT = {
  ip: '10.231.7.2', hostname: 'archive-cabinet-basement-rack-02-primary-storage', model: 'VX-4200 Pro 8-bay',
  instance: 'Vexa Archive Manager (basement rack)', via: ['10.231.7.1'], iperf_open: true, source: 'vexa+iperf3',
};
const CLOSED_UNIT = { ip: '10.231.7.44', hostname: 'closet-nas', model: 'VX-1100', via: ['10.231.7.1'], instance: null, iperf_open: false, source: 'vexa' };
const TWELVE = Array.from({ length: 12 }, (_, i) => ({
  ip: `10.231.7.${i + 10}`, hostname: `shelf-${i}`, model: 'VX-2100', via: ['10.231.7.1'], instance: null, iperf_open: i < 10, source: 'vexa+iperf3',
}));
const NOTE = { health: { ok: { iperf3: null, iperf3_version: null, problem: PROBLEM } } };
const BLOCKED = { server_status: { ok: { state: 'blocked', port: 5201, addresses: ['10.231.7.1'], detail: null, last_peer: '10.231.7.2' } } };
const scanOf = (units) => ({ scan: { ok: { ...LAB.scan, units } } });

const CROWDED = [
  { name: 'iperf3 note', answers: NOTE },
  { name: 'blocked listener, 10 of 12 units', answers: { ...BLOCKED, ...scanOf(TWELVE) } },
  { name: 'long host, model and instance', answers: scanOf([LONG_UNIT]), select: LONG_UNIT.ip },
  { name: 'failed pass', answers: { probe: { err: FAILED } }, select: '10.231.7.2', act: `Measuring 10.231.7.2 failed: ${FAILED}` },
  { name: 'no listener on the unit', answers: scanOf([CLOSED_UNIT]), select: CLOSED_UNIT.ip,
    act: `${CLOSED_UNIT.ip} has no iperf3 listener. Start it on the NAS, or pick another unit.` },
  { name: 'all at once', answers: { ...NOTE, ...BLOCKED, ...scanOf([LONG_UNIT, ...TWELVE]), probe: { err: FAILED } },
    select: LONG_UNIT.ip, act: `Measuring 10.231.7.2 failed: ${FAILED}` },
];
const WIDTHS = [900, 980, 1120, 1121, 1150, 1180, 1920];

// The window takes a new width; the page's resize observers answer in the next rendering
// step, and the ribbon redraws on the next frame of the page's clock.
async function resize(p, width, height = 820) {
  await p.page.setViewportSize({ width, height });
  await p.until((w) => innerWidth === w, width, `width ${width}`);
  await p.resized('header.cap');
  await p.tick(20);
}

async function openCrowded(state, width) {
  const p = await openPage({ width, answers: state.answers });
  if (state.select) await p.eval((ip) => document.querySelector(`#units .urow[data-ip="${ip}"]`).click(), state.select);
  if (state.act) await p.until((t) => document.getElementById('sl-act').textContent === t, state.act, state.act);
  await p.tick(50);
  return p;
}

// What a person would find cut, covered or out of reach; shared with the real window's test.
const crowdFaults = readFileSync(new URL('./crowd_faults.js', import.meta.url), 'utf8');

test('crowded states at every width: caption figures whole, nothing under "Save report", the status text in reach', async () => {
  // Every fault of the table at once, so one run shows the whole picture. Each state is set
  // up once and the window then takes every width, as a person resizing it would.
  const faults = {};
  for (const state of CROWDED) {
    const p = await openCrowded(state, WIDTHS[0]);
    try {
      for (const width of WIDTHS) {
        await resize(p, width);
        const tag = `${state.name} at ${width} px`;
        const seen = await p.eval(`(${crowdFaults})()`);
        if (width <= 900 && seen.standing.length) seen.faults.push('caption figures at 900 px');
        if (width >= 1920 && seen.standing.length !== 3) seen.faults.push(`room for every figure, yet ${seen.standing.join(', ')} stand`);
        if (seen.faults.length) faults[tag] = seen.faults;
        if (width === 1180 || width === 900) await p.screenshot(`crowded-${state.name.replace(/[^a-z0-9]+/g, '-')}-${width}`);
      }
      if (p.errors.length) faults[state.name] = p.errors;
    } finally {
      await p.close();
    }
  }
  assert.deepEqual(faults, {}, JSON.stringify(faults, null, 1));
});
