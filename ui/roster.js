// The roster of units and the links of this computer: the discovery loop, the rows, the
// typed address and the checks of typed units.
import { answerAct, el, endHold, errText, invoke, isRecord, led, listOf, lookup, make, setAct, setBold, setText, table, text } from './shared.js';
import { loop, state } from './state.js';

export const DISCOVERY_MS = 20000;
const UNIT_MISSES_BEFORE_DROP = 3;

const SOURCE_WORD = table({ vexa: 'discovery', iperf3: 'port sweep', 'vexa+iperf3': 'disc + sweep' });

// The discovery loop's pause: a change of port ends it, so that the next scan comes at once.
const scans = {
  wake: () => {},
};

function markChecking(on) {
  for (const entry of state.units.values()) entry.checking = on;
  el('units-cycle').classList.toggle('is-busy', on);
  renderUnits();
}

export function timeOfDay() {
  return new Date().toLocaleTimeString(undefined, {
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  });
}

export async function discoveryLoop() {
  while (!state.stop) {
    markChecking(true);
    if (!state.measuring) setAct('Looking for Vexa units on every link', false);
    let answered = false;
    let outdated = false;
    const port = state.port;
    try {
      const answer = await invoke('scan', { port, sweepSubnets: true });
      const result = isRecord(answer) ? answer : {};
      answered = true;
      // Its units' ports were looked at on a port given up meanwhile: they say nothing of the
      // port in use, so the scan is asked again at once instead of merged.
      outdated = port !== state.port;
      if (!outdated) reconcile(listOf(result.units));
      const notes = listOf(result.notes).map(text);
      const note = el('units-note');
      note.textContent = notes.join(' · ');
      note.hidden = notes.length === 0;
      const ifaces = listOf(result.interfaces);
      if (ifaces.length) showLinkCount(ifaces);
      // The Links list was drawn from an earlier `adapters` answer: it is asked again as soon
      // as the links differ, so that the caption and the list agree.
      if (!sameLinks(ifaces, listOf(state.links))) loadLinks();
    } catch (e) {
      setAct(`Discovery failed: ${errText(e)}`);
    }
    markChecking(false);
    el('units-age').textContent = timeOfDay();
    if (answered && !state.measuring) setAct('Idle. Pick a unit to measure it.');
    if (!outdated) {
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, DISCOVERY_MS);
        scans.wake = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
  }
}

export function onScanStep(event) {
  if (state.measuring) return;
  const payload = event && event.payload;
  if (typeof payload === 'string') setAct(payload, false);
}

// Ages count elapsed time: a step of the system clock would make them jump.
export function reconcile(units) {
  const now = performance.now();
  const seen = new Set();
  // The scan was asked on the port in use: what it says, or leaves unsaid, is the claim now.
  for (const entry of state.units.values()) if (!entry.manual) entry.rechecking = false;
  for (const unit of units) {
    // A record without an address cannot be keyed, so it cannot be shown.
    if (!isRecord(unit) || typeof unit.ip !== 'string' || unit.ip === '') continue;
    seen.add(unit.ip);
    const entry = state.units.get(unit.ip);
    if (entry) {
      const old = entry.row;
      const row = { ...unit };
      if (text(row.hostname) === '') row.hostname = old.hostname;
      if (text(row.model) === '') row.model = old.model;
      if (row.instance === null || row.instance === undefined) row.instance = old.instance;
      entry.row = row;
      entry.silent = false;
      entry.misses = 0;
      entry.lastSeen = now;
    } else {
      state.units.set(unit.ip, { row: { ...unit }, misses: 0, lastSeen: now, checking: false, manual: false });
    }
  }
  for (const [ip, entry] of state.units) {
    if (seen.has(ip) || entry.manual) continue;
    entry.misses += 1;
    if (entry.misses >= UNIT_MISSES_BEFORE_DROP && ip !== state.sel) state.units.delete(ip);
  }
  renderUnits();
}

const collator = new Intl.Collator();
const addressKey = (ip) => text(ip).split('.').map((part) => part.padStart(3, '0')).join('.');

// Each key is made once per redraw, not once per comparison: thousands of units are sorted
// every five seconds.
export function orderedUnits() {
  const keyed = [...state.units.values()].map((entry) => ({
    entry, open: entry.row.iperf_open === true, key: addressKey(entry.row.ip),
  }));
  keyed.sort((a, b) => {
    if (a.open !== b.open) return a.open ? -1 : 1;
    return collator.compare(a.key, b.key);
  });
  return keyed.map((k) => k.entry);
}

function sourceWord(entry, row) {
  if (entry.manual) return 'by address';
  const source = text(row.source);
  return lookup(SOURCE_WORD, source) || source.trim();
}

export function ago(ms) {
  const seconds = Math.floor(Math.max(0, ms) / 1000 + 0.5);
  if (seconds < 60) return seconds + 's';
  return Math.floor(seconds / 60 + 0.5) + 'm';
}

// Like `setText`: writes only what differs, so a row that did not change costs no style or
// layout work and its LED and hairline keep running instead of starting over.
export function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

function unitRow(entry, now, node) {
  const row = entry.row;
  const ip = text(row.ip);
  const host = text(row.hostname);
  const model = text(row.model);
  const instance = text(row.instance);
  const open = row.iperf_open === true;
  const stale = entry.misses > 0;

  if (!node) {
    node = make('div', 'urow');
    node.append(led(''), make('span', 'u-host'), make('span', 'u-ip'), make('span', 'u-model'), make('span', 'u-tail'));
  }
  node.classList.toggle('is-sel', ip === state.sel);
  node.classList.toggle('is-checking', entry.checking || entry.rechecking === true);
  node.classList.toggle('is-stale', stale);
  setAttr(node, 'data-ip', ip);
  setAttr(node, 'role', 'option');
  setAttr(node, 'aria-selected', String(ip === state.sel));
  setAttr(node, 'tabindex', '0');
  const named = isHostName(ip);
  let tip = (host || ip) + ' — ' + ip;
  if (model) tip += ' — ' + model;
  if (instance) tip += ' — ' + instance;
  if (named) tip += ' — ' + HOST_NAME_ADVICE;
  setAttr(node, 'title', tip);

  const rechecking = entry.rechecking === true;
  let tail;
  if (stale) tail = 'seen ' + ago(now - entry.lastSeen) + ' ago';
  else if (rechecking) tail = 'checking';
  else if (named) tail = 'not measured';
  else if (open) tail = sourceWord(entry, row);
  else if (entry.silent === true) tail = 'no answer';
  else tail = 'no iperf3';
  const [dot, hostCell, ipCell, modelCell, tailCell] = node.children;
  setAttr(dot, 'data-led', open ? 'up' : stale || rechecking || named ? 'wait' : 'warn');
  setText(hostCell, host || ip);
  setText(ipCell, ip);
  setText(modelCell, model);
  setText(tailCell, tail);
  return node;
}

// The rows stay keyed by address and change in place: rebuilding thousands of rows on every
// redraw restarted every row's motion and laid the whole rail out again.
export function renderUnits() {
  const entries = orderedUnits();
  const now = performance.now();
  el('units-empty').hidden = entries.length > 0;
  const open = entries.filter((entry) => entry.row.iperf_open === true).length;
  if (entries.length) setBold(el('cap-units-v'), open, '/' + entries.length);
  else setBold(el('cap-units-v'), 0, '');

  const list = el('units');
  // A moved row loses the keyboard focus; it goes back to the row that held it.
  const focused = list.contains(document.activeElement) ? document.activeElement : null;
  const kept = new Map();
  for (const node of list.children) kept.set(node.dataset.ip, node);
  const rows = entries.map((entry) => {
    const ip = text(entry.row.ip);
    const node = unitRow(entry, now, kept.get(ip));
    kept.delete(ip);
    return node;
  });
  for (const node of kept.values()) node.remove();
  placeRows(list, rows);
  renderWho();
  if (focused && focused.isConnected && document.activeElement !== focused) {
    // Without preventScroll the redraw would pull a rail scrolled away back to that row.
    focused.focus({ preventScroll: true });
  }
}

// Puts `rows` in `list` in their order, moving the fewest: the rows already in order (the
// longest run of them that keeps its order) stay, every other row is moved or added.
function placeRows(list, rows) {
  const at = new Map();
  let i = 0;
  for (const node of list.children) at.set(node, i++);
  // Patience sorting over the old positions: tails[k] ends the best run of length k + 1.
  const tails = [];
  const before = new Array(rows.length).fill(-1);
  rows.forEach((node, j) => {
    const pos = at.get(node);
    if (pos === undefined) return;
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (at.get(rows[tails[mid]]) < pos) lo = mid + 1;
      else hi = mid;
    }
    if (lo > 0) before[j] = tails[lo - 1];
    tails[lo] = j;
  });
  const stay = new Set();
  for (let j = tails.length ? tails[tails.length - 1] : -1; j >= 0; j = before[j]) stay.add(rows[j]);
  let next = null;
  for (let j = rows.length - 1; j >= 0; j--) {
    const node = rows[j];
    if (!stay.has(node)) list.insertBefore(node, next);
    next = node;
  }
}

// The measurement view's steps that the roster's changes take: that view sits above the
// roster, so the entry module hands them over.
let select;
let renderWho;
let showRouteLink;
let showResultAge;

export function wireRoster(view) {
  ({ select, renderWho, showRouteLink, showResultAge } = view);
  const list = el('units');
  const rowOf = (event) => (event.target instanceof Element ? event.target.closest('.urow') : null);
  list.addEventListener('click', (event) => {
    const row = rowOf(event);
    if (row) select(row.dataset.ip);
  });
  // A redraw between a press and its release replaces the pressed row and the click is lost;
  // a release over the same unit's new row still selects it.
  let pressed = null;
  list.addEventListener('mousedown', (event) => { pressed = event.button === 0 ? rowOf(event) : null; });
  list.addEventListener('mouseup', (event) => {
    const row = rowOf(event);
    if (event.button === 0 && pressed && !pressed.isConnected && row && row.dataset.ip === pressed.dataset.ip) {
      select(row.dataset.ip);
    }
    pressed = null;
  });
  list.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const row = rowOf(event);
    if (!row) return;
    event.preventDefault();
    select(row.dataset.ip);
  });
}

// A link's facts: its adapter's `nic` when the program described it, else what `iface`
// gives. The address and prefix are the link's own: `nic` carries the adapter's first
// address for each of its links.
export function factsOf(entry) {
  if (!isRecord(entry)) return {};
  const iface = isRecord(entry.iface) ? entry.iface : {};
  if (!isRecord(entry.nic)) return { alias: iface.alias, ipv4: iface.ipv4, prefix: iface.prefix };
  const facts = { ...entry.nic };
  if (typeof iface.ipv4 === 'string') facts.ipv4 = iface.ipv4;
  if (typeof iface.prefix === 'number') facts.prefix = iface.prefix;
  return facts;
}

// A scan's interfaces give the caption its count; the Links list is drawn from `adapters`.
function showLinkCount(ifaces) {
  setBold(el('cap-links-v'), ifaces.length, '');
}

// Whether a scan's interfaces are the links of the `adapters` answer, in the same order.
function sameLinks(ifaces, adapters) {
  const key = (iface) => (isRecord(iface) ? [text(iface.alias), text(iface.ipv4), text(iface.prefix)].join(' ') : '');
  if (ifaces.length !== adapters.length) return false;
  return ifaces.every((iface, i) => key(iface) === key(isRecord(adapters[i]) ? adapters[i].iface : null));
}

function linkRow(entry) {
  const f = factsOf(entry);
  const ipv4 = text(f.ipv4);
  const siblings = listOf(f.hub_siblings).map(text);
  const node = make('div', 'nrow');
  node.setAttribute('role', 'listitem');
  const where = make('span', 'n-where');
  if (siblings.length) {
    where.textContent = 'hub +' + siblings.length;
    where.classList.add('is-shared');
  } else {
    where.textContent = f.is_usb === true ? 'USB' : 'internal';
  }
  node.append(
    led(ipv4 !== '' ? 'up' : 'wait'),
    make('span', 'n-name', text(f.alias) || text(f.name)),
    make('span', 'n-speed', text(f.link_speed)),
    make('span', 'n-addr', ipv4 || 'no address'),
    where,
  );
  const parts = [text(f.name)];
  if (text(f.parent_name)) parts.push('on ' + text(f.parent_name));
  if (siblings.length) parts.push('shares it with ' + siblings.join(', '));
  node.title = parts.filter((part) => part !== '').join(' — ');
  return node;
}

// One `adapters` call at a time: asked again while one runs, it runs once more after it, so
// that an answer read before a change never lands after the one read since.
const linksLoad = {
  running: false,
  again: false,
};

export async function loadLinks() {
  if (linksLoad.running) {
    linksLoad.again = true;
    return;
  }
  linksLoad.running = true;
  try {
    do {
      linksLoad.again = false;
      let answer;
      try {
        answer = await invoke('adapters');
      } catch (_) {
        continue;
      }
      if (!Array.isArray(answer)) continue;
      state.links = answer;
      setBold(el('cap-links-v'), answer.length, '');
      el('links').replaceChildren(...answer.map(linkRow));
      showRouteLink();
    } while (linksLoad.again);
  } finally {
    linksLoad.running = false;
  }
}

// The system told the program that the links changed: the list and the header follow at once,
// and so does every typed unit, which no scan looks at, by a check of its own.
export function onLinksChanged() {
  loadLinks();
  for (const [ip, entry] of state.units) {
    if (!entry.manual || isHostName(ip)) continue;
    entry.row = { ...entry.row, iperf_open: null };
    entry.rechecking = true;
    checkAgain(ip, entry, state.port).then((open) => { if (open && state.sel === ip) loop.wake(); });
  }
  renderUnits();
}

const QUAD_PART = '(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])';
const PLAIN_QUAD = new RegExp('^' + QUAD_PART + '(\\.' + QUAD_PART + '){3}$');

// The refusal of a host that the system's resolver would read as an IPv4 number (only digits
// and dots, or a part that starts with "0x") but that is no plain dotted quad: it reads a
// leading 0 as octal, "0x" as hex and fewer than four parts, so such a text reaches another
// host than the one it seems to name. Null for a plain quad, a host name or nothing.
export function targetRefusal(host) {
  const t = host.replace(/^[\t\n\v\f\r ]+|[\t\n\v\f\r ]+$/g, '');
  const numberForm = t !== '' && (/^[0-9.]+$/.test(t) || t.split('.').some((part) => /^0[xX]/.test(part)));
  if (!numberForm || PLAIN_QUAD.test(host)) return null;
  return host + ' is not a plain IPv4 address: write four decimal numbers from 0 to 255 without leading zeros, such as 192.168.1.20';
}

// The port check and the route take IPv4 addresses only, so a typed name is listed but
// never measured.
export const isHostName = (ip) => !PLAIN_QUAD.test(text(ip));
export const HOST_NAME_ADVICE = 'host names are not measured: type the unit\'s IPv4 address';

// Whether a `check_target` answer says that nothing answered the connect at all: no host
// proved there, rather than one without a listener.
const unanswered = (answer) => isRecord(answer) && answer.iperf_open !== true && answer.refused === false;

// The typed address: null for nothing to do, { refused: text } for a form that is not taken,
// else the host and the port it names (null when it names none).
export function parseTarget(typed) {
  const t = text(typed).trim();
  if (t === '') return null;
  if (t.includes('[') || t.indexOf(':') !== t.lastIndexOf(':')) return { refused: 'IPv6 is not supported yet' };
  let host = t;
  let port = null;
  const colon = t.lastIndexOf(':');
  if (colon >= 1) {
    const n = parseInt(t.slice(colon + 1), 10);
    if (n >= 1 && n <= 65535) {
      host = t.slice(0, colon).trim();
      port = n;
    }
  }
  const refusal = targetRefusal(host);
  return refusal === null ? { host, port } : { refused: refusal };
}

// A refusal is longer than the status line of a narrow window: beside the field it reads
// whole, until the person changes the text.
export function showWhy(reason) {
  const why = el('tgt-why');
  setText(why, reason);
  why.hidden = reason === '';
}

// Counts the submissions of the typed address, so that a check that answers after a newer
// one was submitted neither clears what the person typed since nor takes the selection.
let submissions = 0;

export async function submitTarget(event) {
  event.preventDefault();
  showWhy('');
  const input = el('tgt-in');
  const typed = input.value;
  const mine = ++submissions;
  const target = parseTarget(typed);
  if (!target) return;
  endHold();
  if (target.refused) {
    answerAct(target.refused);
    showWhy(target.refused);
    return;
  }
  const host = target.host;
  const newPort = target.port !== null && target.port !== state.port;
  if (newPort) {
    state.port = target.port;
    recheckAll(host);
  }
  setAct('Checking ' + host, false);
  const port = state.port;
  let answer = null;
  try {
    answer = await invoke('check_target', { target: host, port });
  } catch (_) {
    // An unreachable address is still worth listing.
  }
  const entry = {
    row: { ip: host, hostname: '', model: '', via: [], instance: null, iperf_open: isRecord(answer) && answer.iperf_open === true, source: 'by address' },
    misses: 0,
    lastSeen: performance.now(),
    checking: false,
    manual: true,
    silent: unanswered(answer),
  };
  state.units.set(host, entry);
  // Another port was typed during the check: this answer is not that port's.
  if (port !== state.port) recheck(host, entry);
  renderUnits();
  if (newPort) scans.wake();
  if (input.value === typed) input.value = '';
  if (mine !== submissions) return;
  select(host);
  // The unit shown may be the one retyped with another port: its pass is the new port's now.
  if (newPort && state.sel === host) loop.wake();
}

// Every unit was checked on the old port and claims nothing until it is checked on the new
// one: a typed unit by a check of its own, any other by the next scan, which the address
// form asks for once its own check (of `except`) has answered.
function recheckAll(except) {
  for (const [ip, entry] of state.units) {
    if (entry.manual && ip !== except) {
      recheck(ip, entry);
    } else {
      entry.row = { ...entry.row, iperf_open: null };
      entry.rechecking = true;
    }
  }
  renderUnits();
  if (state.sel) showResultAge();
}

// A check of a typed unit whose last answer no longer holds: it claims nothing until then.
export function recheck(ip, entry) {
  entry.row = { ...entry.row, iperf_open: null };
  entry.rechecking = true;
  checkAgain(ip, entry, state.port);
}

// Answers whether the check found the port open and the entry took it.
export async function checkAgain(ip, entry, port) {
  let answer = null;
  try {
    answer = await invoke('check_target', { target: ip, port });
  } catch (_) {
    // Not open, as when it was typed.
  }
  // The check on a newer port, or the entry typed again, has the last word.
  if (state.port !== port || state.units.get(ip) !== entry) return false;
  entry.row = { ...entry.row, iperf_open: isRecord(answer) && answer.iperf_open === true };
  entry.silent = unanswered(answer);
  entry.rechecking = false;
  renderUnits();
  return entry.row.iperf_open;
}
