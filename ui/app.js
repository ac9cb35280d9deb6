// The entry module: wires every handler and the callbacks that one section takes from
// another, and boots the page.
import { el, invoke, listen, wireActing } from './shared.js';
import { keepSaveRoom, mirrorTitle, pollListener, showHealth, showListenerClaim, watchCaption, wireWindowButtons } from './frame.js';
import { DISCOVERY_MS, discoveryLoop, loadLinks, onLinksChanged, onScanStep, renderUnits, showWhy, submitTarget, wireRoster } from './roster.js';
import { toggleHere } from './here.js';
import { onProbeStep, renderWho, runEveryProbe, select, showResultAge, showRouteLink } from './measure.js';
import { markRedraw, onProbeSample } from './ribbon.js';
import { wireReport } from './report.js';
import { wireMotion } from './motion.js';

const LISTENER_MS = 3000;
const ROSTER_REDRAW_MS = 5000;

async function boot() {
  try {
    showHealth(await invoke('health'));
  } catch (_) {
    // sl-ver stays empty.
  }
  await pollListener();
  setInterval(pollListener, LISTENER_MS);
  loadLinks();
  setInterval(loadLinks, 3 * DISCOVERY_MS);
  discoveryLoop();
  setInterval(renderUnits, ROSTER_REDRAW_MS);
}

function subscribe(name, handler) {
  Promise.resolve()
    .then(() => listen(name, handler))
    .catch(() => {});
}

wireWindowButtons();
wireActing();
watchCaption();
keepSaveRoom();
mirrorTitle(el('sl-act'));
// The route line's alias and adapter name end in an ellipsis when long.
mirrorTitle(el('who-alias'));
mirrorTitle(el('who-nic'));
showListenerClaim(false);
markRedraw();
new ResizeObserver(markRedraw).observe(el('dx-canvas'));
wireRoster({ select, renderWho, showRouteLink, showResultAge });
el('btn-here').addEventListener('click', toggleHere);
el('btn-all').addEventListener('click', runEveryProbe);
wireReport();
el('tgt').addEventListener('submit', submitTarget);
el('tgt-in').addEventListener('input', () => showWhy(''));
wireMotion();
subscribe('probe-sample', onProbeSample);
subscribe('probe-step', onProbeStep);
subscribe('scan-step', onScanStep);
subscribe('links-changed', onLinksChanged);
boot();
