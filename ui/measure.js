// The measurement view: the selected unit's header and route, the measurement loop, its
// figures, counters and findings.
import { answerAct, el, errText, invoke, isRecord, listOf, lookup, make, numberOf, present, rate, setAct, setDuty, setText, showRate, table, text } from './shared.js';
import { IPERF3_PORT, loop, onScreen, state } from './state.js';
import { setVer } from './frame.js';
import { HOST_NAME_ADVICE, checkAgain, factsOf, isHostName, recheck, renderUnits, setAttr, timeOfDay } from './roster.js';
import { hideHere } from './here.js';
import { METHOD_ORDER, METHOD_SHORT, ageSegments, markRedraw, portNote, renderMethods, resetSeries, ribbonNote, setSegMean } from './ribbon.js';

const REST_MS = 8000;

const OWNER_WORD = table({ desktop: 'this computer', nas: 'the NAS', path: 'the path' });

export async function select(ip) {
  if (!ip || ip === state.sel) return;
  state.sel = ip;
  state.report = null;
  state.text = '';
  resetSeries();
  renderUnits();
  hideHere();
  el('empty-main').hidden = true;
  el('run').hidden = false;
  renderWho();

  // Whatever is on screen belongs to the previous unit.
  onScreen.resultAt = '';
  onScreen.resultEarlier = false;
  onScreen.notMeasured = '';
  renderFindings([]);
  el('counters').replaceChildren();
  showFailed([]);
  el('btn-save').disabled = true;
  setVer(state.iperf3Version);
  showRate(el('dx-here-now'), null);
  showRate(el('dx-there-now'), null);
  // "Run every probe" was pressed for the previous unit.
  state.forceAll = false;
  state.skipRest = false;
  // A host name is never measured: it says so at once, whatever runs. A pass in flight for
  // another unit runs on; this one's turn comes when it ends.
  if (isHostName(ip)) {
    const why = notMeasured(ip);
    setDx('wait', why.word);
    onScreen.notMeasured = why.note;
    ribbonNote();
  } else if (loop.passIp !== null && loop.passIp !== ip) setDx('wait', 'waiting for the current pass');
  else if (loop.passIp === ip) setDx('up', 'measuring');
  loop.wake();

  await resolveVia(ip);
  ribbonNote();
  if (!state.measuring) measureLoop();
}

// The header shows the selected unit's entry as the roster does: retyping the unit empties
// its names, and the next scan fills them back.
export function renderWho() {
  const ip = state.sel;
  if (ip === null) return;
  const entry = state.units.get(ip);
  const row = entry ? entry.row : { ip };
  setText(el('who-ip'), ip);
  const parts = [['who-host', row.hostname], ['who-model', row.model], ['who-inst', row.instance]];
  for (const [id, value] of parts) {
    const node = el(id);
    setText(node, text(value));
    // A long name, model or instance ends in an ellipsis before "Save report".
    setAttr(node, 'title', text(value));
    if (id !== 'who-host' && node.hidden !== (text(value) === '')) node.hidden = text(value) === '';
  }
}

async function resolveVia(ip) {
  el('who-alias').textContent = 'resolving route';
  el('who-nic').textContent = '';
  onScreen.routeAlias = '';
  onScreen.routeCeil = '';
  showRouteLink();
  state.ceiling = null;
  markRedraw();
  const unknown = 'ceiling unknown — scaled to the largest sample';
  let route;
  try {
    route = await invoke('adapter_for', { target: ip });
    if (!isRecord(route)) throw new Error('empty answer');
  } catch (_) {
    // The route of a unit that is no longer selected is not this view's.
    if (state.sel !== ip) return;
    el('who-alias').textContent = 'route not resolved';
    el('dx-ceil-label').textContent = unknown;
    return;
  }
  if (state.sel !== ip) return;
  const nic = isRecord(route.nic) ? route.nic : null;
  const name = nic ? text(nic.name) : '';
  const alias = text(route.alias) || name || 'unknown adapter';
  el('who-alias').textContent = alias;
  el('who-nic').textContent = name !== '' && name !== alias ? name : '';
  const speed = nic ? text(nic.link_speed) : '';
  state.ceiling = ceilingOf(speed);
  onScreen.routeAlias = text(route.alias);
  onScreen.routeCeil = speed !== '' ? speed + ' negotiated' : '';
  showRouteLink();
  el('dx-ceil-label').textContent = state.ceiling !== null ? 'ceiling ' + rateText(state.ceiling) : unknown;
  markRedraw();
}

// The header's adapter, once the links no longer hold it, is where the last pass went, not
// where traffic goes now: the header says so and reads as that pass's, as the results do.
export function showRouteLink() {
  const alias = onScreen.routeAlias;
  const gone = alias !== '' && state.links !== null && !state.links.some((entry) => text(factsOf(entry).alias) === alias);
  el('who-via').classList.toggle('is-gone', gone);
  setText(el('who-ceil'), gone ? 'no longer a usable link' : onScreen.routeCeil);
}

// Mbit/s from a link speed text such as "2.5 Gbps" or "1000 Mbps"; null when unreadable.
export function ceilingOf(speed) {
  const t = text(speed);
  if (t === '') return null;
  const m = /([0-9.]+)\s*([GM])/i.exec(t);
  if (!m) return null;
  const n = Number(m[1]);
  if (!(n > 0)) return null;
  return m[2].toUpperCase() === 'G' ? n * 1000 : n;
}

export function rateText(mbits) {
  const r = rate(mbits);
  return r.unit ? r.figure + ' ' + r.unit : r.figure;
}

function setDx(ledValue, word) {
  el('dx-state').querySelector('.led').dataset.led = ledValue;
  el('dx-state-v').textContent = word;
}

// A wait of the loop that a new selection ends at once, so that the previous unit's wait or
// rest does not hold up the new one.
function pause(ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    loop.wake = () => {
      clearTimeout(timer);
      resolve();
    };
  });
}

const hasNoListener = (ip) => {
  const entry = state.units.get(ip);
  return !!entry && (entry.row.iperf_open !== true || isHostName(ip));
};
// The usual port goes unsaid; another one is named, since the unit may listen on the usual.
const noListenerText = (ip) => {
  const on = state.port === IPERF3_PORT ? '' : ` on port ${state.port}`;
  return `${ip} has no iperf3 listener${on}. Start it on the NAS, or pick another unit.`;
};

// Why the selected unit is not measured: the state cell's word, the status line and the
// ribbon's note. Only a refused connect, or a scan, shows a host without a listener.
function notMeasured(ip) {
  const entry = state.units.get(ip);
  if (entry && entry.rechecking === true) {
    return { word: 'checking its port', act: `Checking ${ip} on port ${state.port}`, note: 'Waiting for the first measurement.' };
  }
  if (isHostName(ip)) {
    return { word: 'host name, not measured', act: `${ip} is a host name, and ${HOST_NAME_ADVICE}.`, note: 'Host names are not measured: type the unit\'s IPv4 address.' };
  }
  if (entry && entry.silent === true) {
    return {
      word: 'no answer at that address', act: `Nothing answered at ${ip} on port ${state.port}. Check the address, or whether the unit is on.`,
      note: `Not measured: nothing answered on port ${state.port}.`,
    };
  }
  return { word: 'no listener on that unit', act: noListenerText(ip), note: `Not measured: no iperf3 listener on port ${state.port}.` };
}

// The kinds of failure, as the program names them in its warn steps, in which nothing at the
// unit's address took a run's connect; a busy server is not one. A pass reached nothing when
// each of its runs failed so.
const UNREACHED = new Set(['refused', 'unreachable', 'timed_out']);
export function reachedNothing(kinds) {
  const list = listOf(kinds);
  return list.length > 0 && list.every((kind) => UNREACHED.has(kind));
}

// Nothing took the connect of the pass: the row would go on claiming a listener that the
// pass did not find. A typed unit, which no scan looks at, is checked again; any other claims
// nothing until the next scan has looked.
function forgetListener(ip) {
  const now = state.units.get(ip);
  if (!now || isHostName(ip)) return;
  if (checkedByLoop(ip, now)) {
    recheck(ip, now);
  } else {
    now.row = { ...now.row, iperf_open: null };
    now.rechecking = true;
  }
  renderUnits();
}

const TCP_METHODS = new Set(['forward', 'reverse', 'bidir']);

// What a pass that answered left unmeasured: the methods that failed, as its warn steps name
// them (with the kind of each failure), of all that it ran; whether every TCP method failed
// because nothing at the address took its connect; and the first failure.
export function passOutcome(runs, failures, kinds) {
  const measured = new Set(listOf(runs).filter((run) => isRecord(run) && typeof run.method === 'string' && run.method !== '')
    .map((run) => run.method));
  const failed = new Map();
  const kindOf = listOf(kinds);
  listOf(failures).map(text).forEach((detail, i) => {
    const named = /^([a-z]+) failed: /.exec(detail);
    if (named && METHOD_ORDER.includes(named[1]) && !measured.has(named[1]) && !failed.has(named[1])) {
      failed.set(named[1], { detail, kind: text(kindOf[i]) });
    }
  });
  const tcpFailed = [...failed].filter(([method]) => TCP_METHODS.has(method));
  const nothingReached = tcpFailed.length > 0 && ![...measured].some((method) => TCP_METHODS.has(method))
    && reachedNothing(tcpFailed.map(([, f]) => f.kind));
  return { failed: failed.size, of: measured.size + failed.size, nothingReached, first: failed.size ? [...failed.values()][0].detail : '' };
}

// A typed unit is seen by no scan: the loop's look at it is a check of its own.
const checkedByLoop = (ip, entry) => !!entry && entry.manual && !isHostName(ip);

async function measureLoop() {
  state.measuring = true;
  try {
    while (!state.stop && state.sel) {
      const ip = state.sel;
      const entry = state.units.get(ip);
      if (hasNoListener(ip)) {
        const why = notMeasured(ip);
        setDx('wait', why.word);
        setAct(why.act, false);
        onScreen.notMeasured = why.note;
        onScreen.resultEarlier = true;
        showResultAge();
        await pause(REST_MS);
        // The look runs beside the next wait, which a listener that it finds ends at once.
        const now = state.units.get(ip);
        if (!state.stop && state.sel === ip && checkedByLoop(ip, now) && now.rechecking !== true) {
          checkAgain(ip, now, state.port).then((open) => { if (open && state.sel === ip) loop.wake(); });
        }
        continue;
      }
      setDx('up', 'measuring');
      setAct(`Measuring ${ip}`, true);
      setDuty('');
      onScreen.notMeasured = '';
      ribbonNote();
      const forced = state.forceAll;
      state.forceAll = false;
      const row = entry ? entry.row : {};
      const port = state.port;
      let result;
      let failure = null;
      loop.passIp = ip;
      loop.failures = [];
      loop.kinds = [];
      try {
        result = await invoke('probe', {
          target: ip, hostname: text(row.hostname) || null, model: text(row.model) || null, bind: null,
          port: state.port, seconds: forced ? 10 : 5, bidir: true, allowUdp: true,
        });
      } catch (e) {
        failure = errText(e);
      } finally {
        loop.passIp = null;
      }
      // The person moved on during the run, to another unit or another port: measure at once.
      // The answer is the old port's, and must not read as the new one's.
      if (state.sel !== ip || state.port !== port) continue;
      showFailed(loop.failures);
      const answer = failure === null && isRecord(result) ? result : {};
      const report = isRecord(answer.report) ? answer.report : null;
      const outcome = passOutcome(report ? report.runs : [], loop.failures, loop.kinds);
      // Every TCP method found nothing at the address: the pass measured nothing of the link.
      if (failure === null && outcome.nothingReached) failure = failedLine(outcome.first);
      if (failure === null) {
        applyReport(report, answer.text);
        setDx('wait', 'resting');
        const failed = outcome.failed ? `: ${outcome.failed} of ${outcome.of} methods failed` : '';
        setAct(`Measured ${ip}${failed}`, false);
      } else {
        setDx('bad', 'measurement failed');
        setAct(`Measuring ${ip} failed: ${failure}`, false);
        onScreen.resultEarlier = true;
        showResultAge();
        if (outcome.nothingReached) forgetListener(ip);
      }
      await rest(ip);
    }
  } finally {
    state.measuring = false;
  }
  setAct('Idle. Pick a unit to measure it.', false);
  setDx('wait', 'idle');
}

// The rest between passes, counted down in the status line: a pass saturates the link. It
// counts elapsed time, so that a step of the system clock neither skips it nor stretches it.
async function rest(ip) {
  const began = performance.now();
  for (;;) {
    if (state.stop || state.sel !== ip) break;
    if (state.skipRest || state.forceAll) {
      state.skipRest = false;
      break;
    }
    const remaining = REST_MS - (performance.now() - began);
    if (remaining <= 0) break;
    setDuty('next run in ' + Math.ceil(remaining / 1000) + 's');
    await pause(250);
  }
  setDuty('');
}

export function runEveryProbe() {
  if (!state.sel) {
    answerAct('Pick a unit first, then run every probe.');
    return;
  }
  state.forceAll = true;
  state.skipRest = true;
  // Nothing runs against a unit without a listener: the press waits for its port to open,
  // and the line keeps saying why (or, during the previous unit's pass, what runs).
  if (hasNoListener(state.sel)) {
    if (loop.passIp === null) setAct(notMeasured(state.sel).act, false);
    return;
  }
  answerAct('Running every probe against ' + state.sel);
  // The pass follows at once.
  el('sl-spin').hidden = false;
}

export function onProbeStep(event) {
  const payload = event ? event.payload : undefined;
  let label = '';
  if (typeof payload === 'string') label = payload;
  else if (isRecord(payload)) label = text(payload.detail) || text(payload.stage);
  // A step belongs to the pass in flight, which may be for a unit no longer selected.
  if (label !== '' && loop.passIp !== null) setAct('Measuring ' + loop.passIp + ' — ' + label);
  if (loop.passIp !== null && isRecord(payload) && payload.stage === 'warn' && text(payload.detail) !== '') {
    loop.failures.push(text(payload.detail));
    loop.kinds.push(text(payload.kind));
  }
}

// What did not measure in the latest pass, readable until the next pass ends: a warning
// lasts only until the next step, and a missing segment alone does not say why. The method
// is named as its segment is; the reason is iperf3's own.
function showFailed(details) {
  el('dx-failed').replaceChildren(...details.map((detail) => {
    const line = failedLine(detail);
    const item = make('li', '', line);
    item.title = line;
    return item;
  }));
}

// A warn step's detail with its method named as its segment is.
function failedLine(detail) {
  const named = /^([a-z]+) failed: /.exec(detail);
  const label = named ? lookup(METHOD_SHORT, named[1]) : undefined;
  return label ? label + detail.slice(named[1].length) : detail;
}

const pick = (runs, method) => runs.find((run) => run.method === method) || null;
const streamsOf = (run) => (run ? listOf(run.streams).filter(isRecord) : []);
const sendSide = (run) => streamsOf(run).find((s) => s.desktop_receives === false) || null;
const recvSide = (run) => streamsOf(run).find((s) => s.desktop_receives === true) || null;
const firstPresent = (...values) => values.find(present) ?? null;
const mbitsOf = (side) => (side ? numberOf(side.mbits) : null);

export function applyReport(report, reportText) {
  onScreen.resultAt = timeOfDay();
  onScreen.resultEarlier = false;
  onScreen.resultPort = state.port;
  state.report = report;
  state.text = typeof reportText === 'string' ? reportText : '';
  const runs = listOf(report && report.runs).filter(isRecord);
  const picked = {};
  for (const method of METHOD_ORDER) picked[method] = pick(runs, method);

  const here = firstPresent(mbitsOf(sendSide(picked.forward)), mbitsOf(sendSide(picked.bidir)));
  const there = firstPresent(mbitsOf(recvSide(picked.reverse)), mbitsOf(recvSide(picked.bidir)));

  ageSegments();
  for (const run of runs) {
    if (typeof run.method !== 'string' || run.method === '') continue;
    const label = lookup(METHOD_SHORT, run.method) || text(run.method_label);
    setSegMean(run.method, label, mbitsOf(sendSide(run)), mbitsOf(recvSide(run)));
  }
  renderMethods();

  showRate(el('dx-here-now'), here);
  showRate(el('dx-there-now'), there);
  renderCounters(picked);
  renderFindings(report ? report.findings : [], present(here) && present(there));
  el('btn-save').disabled = state.text === '';
  const version = report ? text(report.tool_version) : '';
  const stamp = report ? text(report.generated_local) : '';
  setVer([version, stamp].filter((part) => part !== '').join(' · '));
  ribbonNote();
}

// A count per side: this computer's value with an upward triangle, the NAS's with a downward.
// Only the triangles carry the side's colour; the values take the cell's, so is-bad shows.
function sidePair(here, there) {
  return [
    String(present(here) ? here : '–'),
    make('span', 'cv-here', '\u25B2'),
    make('span', 'cv-slash', '/'),
    String(present(there) ? there : '–'),
    make('span', 'cv-there', '\u25BC'),
  ];
}

function counter(key, value, bad) {
  const cell = make('div', 'cd');
  const dd = make('dd', 'cd-v');
  if (Array.isArray(value)) dd.append(...value);
  else dd.textContent = value;
  if (bad) dd.classList.add('is-bad');
  cell.append(make('dt', 'cd-k', key), dd);
  return cell;
}

function renderCounters(picked) {
  const { forward, reverse, bidir, udp } = picked;
  const cells = [];
  const retransOf = (side) => (side ? numberOf(side.retransmits) : null);
  const hereRetrans = firstPresent(retransOf(sendSide(forward)), retransOf(sendSide(bidir)));
  const thereRetrans = firstPresent(retransOf(recvSide(reverse)), retransOf(recvSide(bidir)));
  if (present(hereRetrans) || present(thereRetrans)) {
    cells.push(counter('retrans', sidePair(hereRetrans, thereRetrans), present(thereRetrans) && thereRetrans > 200));
  }
  if (udp) {
    const lossOf = (side) => (side ? numberOf(side.lost_percent) : null);
    const sent = lossOf(sendSide(udp));
    const received = lossOf(recvSide(udp));
    if (present(sent) || present(received)) {
      const pct = (v) => (present(v) ? v.toFixed(1) + '%' : null);
      cells.push(counter('loss', sidePair(pct(sent), pct(received)), present(received) && received > 1));
    }
  }
  const mss = firstPresent(...[forward, reverse, bidir].map((run) => (run ? numberOf(run.mss) : null)));
  if (present(mss) && mss !== 0) cells.push(counter('mss', mss + ' B', false));
  const fwd = mbitsOf(sendSide(forward));
  const rev = mbitsOf(recvSide(reverse));
  if (present(hereRetrans) && fwd && rev) {
    const ratio = fwd / Math.max(1, rev);
    if (ratio >= 1.5) cells.push(counter('asym', ratio.toFixed(1) + '\u00D7', ratio >= 3));
  }
  // remote_version is the version of the iperf3 that ran here: the NAS's is never reported.
  const version = firstPresent(...[forward, reverse].map((run) => (run && typeof run.remote_version === 'string' ? run.remote_version : null)));
  const shown = version === null ? '' : version.replace(/^iperf\s*/, '');
  if (shown !== '') cells.push(counter('local iperf3', shown, false));
  el('counters').replaceChildren(...cells);
}

// A finding's kind: its title without its figures, which change from pass to pass.
export const findingKind = (title) => text(title).replace(/[0-9]+(?:\.[0-9]+)?/g, '#');

// `measured`: the pass measured both directions, so an empty list means nothing stood out.
function renderFindings(findings, measured = false) {
  const list = listOf(findings).filter(isRecord);
  const empty = el('v-empty');
  empty.hidden = list.length > 0;
  let none = measured ? 'Nothing stood out in what was measured.' : 'Findings appear once both directions have been measured.';
  // Nothing is promised of a unit that is never measured.
  if (state.sel !== null && isHostName(state.sel)) none = 'No findings: host names are not measured.';
  setText(empty, none);
  // A row stays as the person left it while its kind is still found; new kinds start as
  // the first critical open and the rest closed.
  const wasOpen = new Map();
  for (const row of el('findings').querySelectorAll('details.frow')) {
    const kind = row.dataset.kind;
    if (!wasOpen.has(kind)) wasOpen.set(kind, []);
    wasOpen.get(kind).push(row.open);
  }
  el('findings').replaceChildren(...list.map((finding, i) => {
    const severity = text(finding.severity);
    const owner = text(finding.owner);
    const kind = findingKind(finding.title);
    const row = make('details', 'frow');
    row.dataset.sev = severity;
    row.dataset.own = owner;
    row.dataset.kind = kind;
    const kept = wasOpen.has(kind) ? wasOpen.get(kind).shift() : undefined;
    row.open = kept !== undefined ? kept : i === 0 && severity === 'critical';
    const summary = make('summary');
    summary.append(
      make('span', 'f-sev', severity === 'critical' ? 'crit' : severity),
      make('span', 'f-own', lookup(OWNER_WORD, owner) || owner),
      make('span', 'f-title', text(finding.title)),
    );
    const body = make('div', 'f-body');
    const evidence = make('ul', 'f-ev');
    evidence.append(...listOf(finding.evidence).map((line) => make('li', '', text(line))));
    body.append(make('p', 'f-plain', text(finding.plain)), evidence);
    row.append(summary, body);
    const item = make('li');
    item.append(row);
    return item;
  }));
  showResultAge();
}

// Earlier results stay on screen, read as the last measured pass's, not this run's.
export function showResultAge() {
  const on = portNote();
  const earlier = onScreen.resultAt !== '' && (onScreen.resultEarlier || on !== '');
  el('run').classList.toggle('is-earlier', earlier);
  const n = el('findings').children.length;
  let count = n ? n + ' on this run' : '';
  if (earlier) count = n ? `${n} in the last measured pass${on}, at ${onScreen.resultAt}` : `last measured pass${on} at ${onScreen.resultAt}`;
  setText(el('v-n'), count);
  ribbonNote();
}
