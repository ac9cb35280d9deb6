// pageheap.mjs [PASSES] [EVERY]: what the page holds on to over many measurement passes, in
// Debian's Chromium on the lab's recorded answers, with its clock driven fast (a pass is a
// probe answer, 20 interval samples per method and the rest; discovery, listener poll and
// roster redraw run on their own timers). Every EVERY passes, after a forced collection:
// the script heap in use, the DOM nodes and event listeners the engine counts, and the
// running animations. Run through bench/pageheap.sh; PATHLUME_UI serves another page.
import { launch, close, openPage, fixture, LAB } from '../tests/page/harness.mjs';

const passes = Number(process.argv[2] || 400);
const every = Number(process.argv[3] || 50);
const REPORTS = [fixture('lab/probe-loss-in.json'), fixture('lab/probe-nas-slow.json')];
const LAB_IP = LAB.scan.units[0].ip;

await launch();
try {
  const p = await openPage({ answers: { probe: { hold: true } } });
  const cdp = await p.context.newCDPSession(p.page);
  const sample = async (pass) => {
    // The fake bridge's own call log is the harness's, not the page's.
    await p.eval(() => { __fake.calls.length = 0; });
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = await cdp.send('Runtime.getHeapUsage');
    const dom = await cdp.send('Memory.getDOMCounters');
    const running = await p.eval(() => document.getAnimations().length);
    console.log([pass, (heap.usedSize / 1024).toFixed(0), dom.nodes, dom.jsEventListeners, dom.documents, running].join('\t'));
  };
  await p.tick(0);
  await p.eval((ip) => document.querySelector(`#units .urow[data-ip="${ip}"]`).click(), LAB_IP);
  await p.tick(100);
  console.log('pass\theap_kib\tnodes\tlisteners\tdocuments\tanimations');
  for (let pass = 0; pass <= passes; pass++) {
    if (pass % every === 0) await sample(pass);
    for (const method of ['forward', 'reverse', 'bidir', 'udp']) {
      for (let i = 0; i < 20; i++) await p.emit('probe-sample', { method, here_mbits: 900 + i, there_mbits: 800 - i });
    }
    await p.answer('probe', { ok: REPORTS[pass % 2] });
    await p.tick(9000);
  }
  await p.close();
} finally {
  await close();
}
