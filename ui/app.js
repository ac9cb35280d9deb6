'use strict';

// ---- constants and tables ------------------------------------------------------------

const DISCOVERY_MS = 20000;
const LISTENER_MS = 3000;
const REST_MS = 8000;
const SAMPLE_CAP = 240;
const UNIT_MISSES_BEFORE_DROP = 3;
const ROSTER_REDRAW_MS = 5000;
const IPERF3_PORT = 5201;        // iperf3's own port, until an address names another
const ACT_HOLD_MS = 5000;      // a person's answer stays readable this long
const MOTION_STEP_MS = 100;
const MOTION_TRIES = 30;         // frames a pending animation is waited for, to align it

// Frozen null-prototype tables: a state or source text such as "constructor" from an answer
// must not find an inherited member.
const table = (entries) => Object.freeze(Object.assign(Object.create(null), entries));

const LISTENER_LED = table({ listening: 'up', blocked: 'warn', failed: 'bad', stopped: 'wait' });
const LISTENER_SHORT = table({ listening: 'up', blocked: 'blocked', failed: 'failed', stopped: 'off' });
const LISTENER_WORD = table({
  listening: 'reachable', blocked: 'blocked from outside', failed: 'failed to start', stopped: 'stopped',
});

const SOURCE_WORD = table({ vexa: 'discovery', iperf3: 'port sweep', 'vexa+iperf3': 'disc + sweep' });

const METHOD_ORDER = Object.freeze(['forward', 'reverse', 'bidir', 'udp']);
const METHOD_SHORT = table({ forward: 'this pc sends', reverse: 'NAS sends', bidir: 'both at once', udp: 'datagrams' });
const OWNER_WORD = table({ desktop: 'this computer', nas: 'the NAS', path: 'the path' });

// The installer this platform downloads: a fixed "latest" name, so the button keeps working
// without a new build.
const LATEST_URL = 'https://download.vexa.net/pathlume/Pathlume-latest.deb';

// ---- shared state --------------------------------------------------------------------

const state = {
  units: new Map(),   // ip text -> RosterEntry
  links: null,        // the last answer of `adapters`; null until one comes
  sel: null,
  port: IPERF3_PORT,
  report: null,
  text: '',
  measuring: false,
  forceAll: false,
  skipRest: false,
  ceiling: null,
  segs: [],
  stop: false,
  iperf3Version: '',  // iperf3's own version, shown again for each new unit
};

// The status line's hold: the loops' latest text, and the timer of a person's answer that
// holds the line (null when none does).
const hold = {
  loopText: '',
  timer: null,
};

// The measurement loop's own bookkeeping.
const loop = {
  // The unit of the `probe` in flight, null between passes: its steps are labelled with it,
  // whatever is selected meanwhile.
  passIp: null,
  // The warn details of that pass: each method that did not measure, with iperf3's reason.
  failures: [],
  wake: () => {},   // ends the loop's current wait at once
};

// The discovery loop's pause: a change of port ends it, so that the next scan comes at once.
const scans = {
  wake: () => {},
};

// The result on screen: the time of day its pass answered ('' for none), and whether the
// selected unit's latest turn ended without a newer one (a failed pass, or no listener).
const onScreen = {
  resultAt: '',
  resultEarlier: false,
  notMeasured: '',         // that turn measured nothing: the ribbon's note saying why
  routeAlias: '',          // the adapter that the header names ('' for none)
  routeCeil: '',           // its negotiated speed as the header gives it
};

// The ribbon's frames: a redraw is wanted, and a frame is already asked for.
const ribbon = {
  redrawWanted: true,
  framePending: false,
};

// The motion alignment: the starts gathered for the next walk, the task that runs it, and
// every animation the last walk held.
const motion = {
  starts: new Map(),   // element -> the names and pseudo-elements that started
  task: new MessageChannel(),
  held: new Set(),
};

const { invoke, listen, appWindow } = window.shell;

// ---- shared functions ----------------------------------------------------------------

const el = (id) => document.getElementById(id);

const ESCAPES = table({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' });
function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The loops write the same texts again and again (the rest countdown four times a second);
// a node whose text stays is left alone, so that it is not laid out and repainted again.
function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

// The loops' texts. While a person's answer holds the line they are kept, and the latest
// shows when the hold ends; the spinner follows them all the same.
function setAct(text, busy) {
  hold.loopText = text;
  if (hold.timer === null) setText(el('sl-act'), text);
  if (busy !== undefined) el('sl-spin').hidden = !busy;
}

// A text that answers the person's own action: it stays ACT_HOLD_MS, whatever the loops
// write meanwhile, unless the person acts again. The spinner stays the loops'.
function answerAct(text) {
  clearTimeout(hold.timer);
  hold.timer = setTimeout(endHold, ACT_HOLD_MS);
  setText(el('sl-act'), text);
}

function endHold() {
  if (hold.timer === null) return;
  clearTimeout(hold.timer);
  hold.timer = null;
  setText(el('sl-act'), hold.loopText);
}

// A press on a control is the person acting again. The address form decides for itself,
// since submitting it empty does nothing.
function wireActing() {
  const acts = (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target && target.closest('button, summary, .urow') && !target.closest('#tgt')) endHold();
  };
  document.addEventListener('click', acts, true);
  document.addEventListener('keydown', (event) => { if (event.key === 'Enter' || event.key === ' ') acts(event); }, true);
}

function setDuty(text) {
  const cell = el('sl-duty');
  setText(cell, text || '');
  cell.hidden = !text;
}

// The text of a rejection: the bridge rejects with the command's text, a fault with an Error.
function errText(e) {
  if (e && typeof e === 'object' && 'message' in e) return String(e.message);
  return String(e);
}

const lookup = (tbl, key) => (typeof key === 'string' && Object.hasOwn(tbl, key) ? tbl[key] : undefined);
const text = (v) => (v === null || v === undefined ? '' : String(v));
const listOf = (v) => (Array.isArray(v) ? v : []);
const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// A bold value followed by plain text, as the caption stats show their figures.
function setBold(node, bold, rest) {
  const html = '<b>' + esc(bold) + '</b>' + esc(rest);
  if (node.innerHTML !== html) node.innerHTML = html;
}

function make(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

function led(value) {
  const dot = make('span', 'led');
  dot.dataset.led = value;
  return dot;
}

function useSymbol(id, className) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', className);
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
  use.setAttribute('href', '#' + id);
  svg.appendChild(use);
  return svg;
}

// ---- frame: window buttons, health, listener -----------------------------------------

function windowCall(op) {
  try {
    Promise.resolve(op()).catch(() => {});
  } catch (_) {
    // A refused operation leaves the window as it is.
  }
}

function wireWindowButtons() {
  el('win-min').addEventListener('click', () => windowCall(() => appWindow.minimize()));
  el('win-max').addEventListener('click', () => windowCall(() => appWindow.toggleMaximize()));
  el('win-close').addEventListener('click', () => {
    state.stop = true;
    windowCall(() => appWindow.close());
  });
}

// The version cell shows iperf3's version until a report brings its own, and again for a new
// unit; a cell with nothing to say is not shown.
function setVer(value) {
  const cell = el('sl-ver');
  setText(cell, value);
  cell.title = value;
  cell.hidden = value === '';
}

// The version goes to the status line; a missing iperf3 gets the caption's note, which the
// measurement's failure text points to.
function showHealth(health) {
  if (!isRecord(health)) return;
  state.iperf3Version = text(health.iperf3_version);
  setVer(state.iperf3Version);
  const problem = text(health.problem);
  const note = el('cap-note');
  el('cap-note-t').textContent = problem;
  note.title = problem;
  note.hidden = problem === '';
}

// The empty view says that a NAS can test towards this computer: true only while the
// listener answers from outside.
function showListenerClaim(listening) {
  el('em-p').hidden = !listening;
}

// The status line's listener text, and its copy in the "This computer" pane while it exists.
function showListenerLine(value) {
  setText(el('sl-listener'), value);
  const copy = el('hp-listener');
  if (copy) setText(copy, value);
}

async function pollListener() {
  let status;
  try {
    status = await invoke('server_status');
    if (!isRecord(status) || typeof status.state !== 'string') throw new Error('unreadable answer');
  } catch (_) {
    showListenerLine('listener unavailable');
    el('sl-led').dataset.led = 'bad';
    showListenerClaim(false);
    return;
  }
  const st = status.state;
  showListenerClaim(st === 'listening');
  const ledValue = lookup(LISTENER_LED, st) || 'wait';
  const short = lookup(LISTENER_SHORT, st) || st;
  const word = lookup(LISTENER_WORD, st) || st;
  const port = text(status.port);

  const cap = el('cap-listener');
  cap.querySelector('.led').dataset.led = ledValue;
  setBold(el('cap-listener-v'), port, ' ' + short);
  el('sl-led').dataset.led = ledValue;
  showListenerLine('listener ' + port + ' ' + word);

  const detail = typeof status.detail === 'string' ? status.detail : '';
  const addresses = listOf(status.addresses).map(text);
  cap.title = detail !== ''
    ? st + ': ' + detail
    : 'iperf3 listener on this computer, on ' + (addresses.length ? addresses.join(', ') : 'every adapter');

  const peer = text(status.last_peer);
  const peerCell = el('sl-peer');
  peerCell.hidden = peer === '';
  setText(peerCell, peer === '' ? '' : 'last peer ' + peer);
}

// A caption figure shows whole or not at all. The note gives way first (the style sheet lets
// it shrink to its least width, its text whole in its tooltip); then figures leave whole, in
// this order: LINKS (the Links list shows every link), UNITS (the roster shows every unit),
// LISTENER last (its state is what lets a NAS test towards this computer). The rule after the
// name goes with the last figure.
const CAPTION_LEAVE_ORDER = Object.freeze(['cap-links', 'cap-units', 'cap-listener']);

function fitCaption() {
  const stats = CAPTION_LEAVE_ORDER.map(el);
  // Measured as it will stand: the rule is there whenever a figure is.
  el('cap-sep').hidden = false;
  for (const stat of stats) stat.hidden = false;
  const cap = document.querySelector('header.cap');
  const fits = () => el('cap-win').getBoundingClientRect().right <= cap.getBoundingClientRect().right + 0.5;
  for (const stat of stats) {
    if (fits()) break;
    stat.hidden = true;
  }
  el('cap-sep').hidden = !stats.some((stat) => stat.getClientRects().length > 0);
}

function watchCaption() {
  let pending = false;
  const refit = () => {
    if (pending) return;
    pending = true;
    queueMicrotask(() => {
      pending = false;
      fitCaption();
    });
  };
  // The caption's width follows the window's; its figures change with their texts.
  new ResizeObserver(refit).observe(document.querySelector('header.cap'));
  const texts = new MutationObserver(refit);
  texts.observe(el('cap-stats'), { childList: true, characterData: true, subtree: true });
  texts.observe(el('cap-note'), { attributes: true, attributeFilter: ['hidden'], childList: true, characterData: true, subtree: true });
  document.fonts.addEventListener('loadingdone', refit);
  fitCaption();
}

// btn-save lies over the main area's top right: the unit's header keeps that room free.
function keepSaveRoom() {
  const save = el('btn-save');
  const room = () => {
    const right = parseFloat(getComputedStyle(save).right) || 0;
    el('main').style.setProperty('--save-room', Math.ceil(save.offsetWidth + right) + 'px');
  };
  new ResizeObserver(room).observe(save);
  room();
}

// A text that may be longer than its cell: its tooltip always holds all of it.
function mirrorTitle(node) {
  const copy = () => { if (node.title !== node.textContent) node.title = node.textContent; };
  new MutationObserver(copy).observe(node, { childList: true, characterData: true, subtree: true });
  copy();
}

// ---- roster and links ----------------------------------------------------------------

function markChecking(on) {
  for (const entry of state.units.values()) entry.checking = on;
  el('units-cycle').classList.toggle('is-busy', on);
  renderUnits();
}

function timeOfDay() {
  return new Date().toLocaleTimeString(undefined, {
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  });
}

async function discoveryLoop() {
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

function onScanStep(event) {
  if (state.measuring) return;
  const payload = event && event.payload;
  if (typeof payload === 'string') setAct(payload, false);
}

function reconcile(units) {
  const now = Date.now();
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
function orderedUnits() {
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

function ago(ms) {
  const seconds = Math.floor(Math.max(0, ms) / 1000 + 0.5);
  if (seconds < 60) return seconds + 's';
  return Math.floor(seconds / 60 + 0.5) + 'm';
}

// Like `setText`: writes only what differs, so a row that did not change costs no style or
// layout work and its LED and hairline keep running instead of starting over.
function setAttr(node, name, value) {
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
function renderUnits() {
  const entries = orderedUnits();
  const now = Date.now();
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

function wireRoster() {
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
function factsOf(entry) {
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

async function loadLinks() {
  let answer;
  try {
    answer = await invoke('adapters');
  } catch (_) {
    return;
  }
  if (!Array.isArray(answer)) return;
  state.links = answer;
  setBold(el('cap-links-v'), answer.length, '');
  el('links').replaceChildren(...answer.map(linkRow));
  showRouteLink();
}

const QUAD_PART = '(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])';
const PLAIN_QUAD = new RegExp('^' + QUAD_PART + '(\\.' + QUAD_PART + '){3}$');

// The refusal of a host that the system's resolver would read as an IPv4 number (only digits
// and dots, or a part that starts with "0x") but that is no plain dotted quad: it reads a
// leading 0 as octal, "0x" as hex and fewer than four parts, so such a text reaches another
// host than the one it seems to name. Null for a plain quad, a host name or nothing.
function targetRefusal(host) {
  const t = host.replace(/^[\t\n\v\f\r ]+|[\t\n\v\f\r ]+$/g, '');
  const numberForm = t !== '' && (/^[0-9.]+$/.test(t) || t.split('.').some((part) => /^0[xX]/.test(part)));
  if (!numberForm || PLAIN_QUAD.test(host)) return null;
  return host + ' is not a plain IPv4 address: write four decimal numbers from 0 to 255 without leading zeros, such as 192.168.1.20';
}

// The port check and the route take IPv4 addresses only, so a typed name is listed but
// never measured.
const isHostName = (ip) => !PLAIN_QUAD.test(text(ip));
const HOST_NAME_ADVICE = 'host names are not measured: type the unit\'s IPv4 address';

// Whether a `check_target` answer says that nothing answered the connect at all: no host
// proved there, rather than one without a listener.
const unanswered = (answer) => isRecord(answer) && answer.iperf_open !== true && answer.refused === false;

// The typed address: null for nothing to do, { refused: text } for a form that is not taken,
// else the host and the port it names (null when it names none).
function parseTarget(typed) {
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
function showWhy(reason) {
  const why = el('tgt-why');
  setText(why, reason);
  why.hidden = reason === '';
}

async function submitTarget(event) {
  event.preventDefault();
  showWhy('');
  const input = el('tgt-in');
  const target = parseTarget(input.value);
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
    lastSeen: Date.now(),
    checking: false,
    manual: true,
    silent: unanswered(answer),
  };
  state.units.set(host, entry);
  // Another port was typed during the check: this answer is not that port's.
  if (port !== state.port) recheck(host, entry);
  renderUnits();
  if (newPort) scans.wake();
  input.value = '';
  select(host);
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
}

// A check of a typed unit whose last answer no longer holds: it claims nothing until then.
function recheck(ip, entry) {
  entry.row = { ...entry.row, iperf_open: null };
  entry.rechecking = true;
  checkAgain(ip, entry, state.port);
}

// Answers whether the check found the port open and the entry took it.
async function checkAgain(ip, entry, port) {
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

// ---- this computer -------------------------------------------------------------------

function hereRow(key, value, valueClass) {
  const row = make('div', 'hp-row');
  const dd = make('dd', 'hp-v', value);
  if (valueClass) dd.classList.add(valueClass);
  row.append(make('dt', 'hp-k', key), dd);
  return row;
}

// The links of one adapter, in answered order: an adapter with several addresses is one
// card with an address row for each.
function adapterGroups(links) {
  const groups = new Map();
  links.forEach((entry, i) => {
    const f = factsOf(entry);
    const key = text(f.alias) || text(f.name) || '#' + i;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(entry);
  });
  return [...groups.values()];
}

const addressText = (f) => {
  const prefix = Number(f.prefix) || 0;
  return (text(f.ipv4) || 'none') + (prefix !== 0 ? '/' + prefix : '');
};

function hereCard(entries) {
  const f = factsOf(entries[0]);
  const card = make('div', 'hp-nic');
  const head = make('div', 'hp-h');
  head.append(make('span', 'hp-name', text(f.alias) || text(f.name)), make('span', 'hp-speed', text(f.link_speed) || 'no link'));
  const dl = make('dl', 'hp-dl');
  dl.append(
    ...entries.map((entry) => hereRow('address', addressText(factsOf(entry)))),
    hereRow('adapter', text(f.name)),
    hereRow('driver', text(f.driver_version) || 'not reported'),
    hereRow('bus', f.is_usb === true ? 'USB' : 'internal'),
  );
  if (text(f.parent_name)) dl.append(hereRow('hangs off', text(f.parent_name)));
  const siblings = listOf(f.hub_siblings).map(text);
  if (siblings.length) dl.append(hereRow('shares it with', siblings.join(', '), 'is-warn'));
  if (f.received_discarded !== null && f.received_discarded !== undefined) {
    dl.append(hereRow('receive discards', text(f.received_discarded)));
  }
  for (const pair of listOf(f.settings)) {
    if (Array.isArray(pair)) dl.append(hereRow(text(pair[0]), text(pair[1])));
  }
  card.append(head, dl);
  return card;
}

function showHere() {
  state.sel = null;
  loop.wake();
  renderUnits();
  el('btn-here').classList.add('is-on');
  el('run').hidden = true;
  el('empty-main').hidden = true;
  let pane = el('here-pane');
  if (!pane) {
    pane = make('div', 'here-pane');
    pane.id = 'here-pane';
    el('main').appendChild(pane);
  }
  pane.hidden = false;

  const adapters = adapterGroups(listOf(state.links));
  const who = make('div', 'who');
  const title = make('div', 'who-id');
  title.append(useSymbol('mark-here', 'hp-flag'), make('span', 'who-ip', 'This computer'),
    make('span', 'chip', adapters.length + ' adapters'));
  const listener = make('div', 'who-via');
  const copy = make('span', 'hp-listener', el('sl-listener').textContent);
  copy.id = 'hp-listener';
  listener.append(make('span', 'who-k', 'LISTENER'), copy);
  who.append(title, listener);

  const parts = [who, make('p', 'hp-note',
    'A NAS on any reachable segment can measure towards this machine while the listener is up. ' +
    'Nothing has to be started here for that to work.')];
  if (adapters.length) parts.push(...adapters.map(hereCard));
  else parts.push(make('p', 'hp-note', 'No adapter with a usable address.'));
  pane.replaceChildren(...parts);
}

function hideHere() {
  const pane = el('here-pane');
  if (pane) pane.hidden = true;
  el('btn-here').classList.remove('is-on');
}

function toggleHere() {
  if (!el('btn-here').classList.contains('is-on')) {
    showHere();
    return;
  }
  hideHere();
  el('run').hidden = state.sel === null;
  el('empty-main').hidden = state.sel !== null;
}

// ---- measurement view ----------------------------------------------------------------

async function select(ip) {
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
  // A pass in flight for another unit runs on; this one's turn comes when it ends.
  if (loop.passIp !== null && loop.passIp !== ip) setDx('wait', 'waiting for the current pass');
  else if (loop.passIp === ip) setDx('up', 'measuring');
  loop.wake();

  await resolveVia(ip);
  ribbonNote();
  if (!state.measuring) measureLoop();
}

// The header shows the selected unit's entry as the roster does: retyping the unit empties
// its names, and the next scan fills them back.
function renderWho() {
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
function showRouteLink() {
  const alias = onScreen.routeAlias;
  const gone = alias !== '' && state.links !== null && !state.links.some((entry) => text(factsOf(entry).alias) === alias);
  el('who-via').classList.toggle('is-gone', gone);
  setText(el('who-ceil'), gone ? 'no longer a usable link' : onScreen.routeCeil);
}

// Mbit/s from a link speed text such as "2.5 Gbps" or "1000 Mbps"; null when unreadable.
function ceilingOf(speed) {
  const t = text(speed);
  if (t === '') return null;
  const m = /([0-9.]+)\s*([GM])/i.exec(t);
  if (!m) return null;
  const n = Number(m[1]);
  if (!(n > 0)) return null;
  return m[2].toUpperCase() === 'G' ? n * 1000 : n;
}

function rate(mbits) {
  if (typeof mbits !== 'number' || !Number.isFinite(mbits)) return { figure: '–', unit: '' };
  if (mbits >= 1000) return { figure: (mbits / 1000).toFixed(2), unit: 'Gbit/s' };
  if (mbits >= 100) return { figure: mbits.toFixed(0), unit: 'Mbit/s' };
  return { figure: mbits.toFixed(1), unit: 'Mbit/s' };
}

function rateText(mbits) {
  const r = rate(mbits);
  return r.unit ? r.figure + ' ' + r.unit : r.figure;
}

function showRate(node, mbits) {
  const r = rate(mbits);
  if (r.unit) node.replaceChildren(r.figure, make('small', '', r.unit));
  else node.replaceChildren(r.figure);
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

// The conditions in which nothing at the unit's address took a run's connect, as the system
// names them after the last ": " of a failure; a busy server is not one. The probe's own
// sentence stands for runs that were refused.
const UNREACHED = new Set(['Connection refused', 'No route to host', 'Network is unreachable', 'Connection timed out']);
function reachedNothing(failure) {
  const t = text(failure);
  if (/^no measurement completed against .*; is iperf3 listening on port [0-9]+\?$/.test(t)) return true;
  return UNREACHED.has(t.slice(t.lastIndexOf(': ') + 1).trim());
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
      let result;
      let failure = null;
      loop.passIp = ip;
      loop.failures = [];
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
      // The person moved on during the run: measure the new unit at once.
      if (state.sel !== ip) continue;
      showFailed(loop.failures);
      if (failure === null) {
        const answer = isRecord(result) ? result : {};
        applyReport(isRecord(answer.report) ? answer.report : null, answer.text);
        setDx('wait', 'resting');
        setAct(`Measured ${ip}`, false);
      } else {
        setDx('bad', 'measurement failed');
        setAct(`Measuring ${ip} failed: ${failure}`, false);
        onScreen.resultEarlier = true;
        showResultAge();
        // No scan looks at a typed unit again: when nothing took the connect, its row would
        // go on claiming a listener that this pass did not find.
        const now = state.units.get(ip);
        if (reachedNothing(failure) && checkedByLoop(ip, now)) {
          recheck(ip, now);
          renderUnits();
        }
      }
      await rest(ip);
    }
  } finally {
    state.measuring = false;
  }
  setAct('Idle. Pick a unit to measure it.', false);
  setDx('wait', 'idle');
}

// The rest between passes, counted down in the status line: a pass saturates the link.
async function rest(ip) {
  const began = Date.now();
  for (;;) {
    if (state.stop || state.sel !== ip) break;
    if (state.skipRest || state.forceAll) {
      state.skipRest = false;
      break;
    }
    const remaining = REST_MS - (Date.now() - began);
    if (remaining <= 0) break;
    setDuty('next run in ' + Math.ceil(remaining / 1000) + 's');
    await pause(250);
  }
  setDuty('');
}

function runEveryProbe() {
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

function onProbeStep(event) {
  const payload = event ? event.payload : undefined;
  let label = '';
  if (typeof payload === 'string') label = payload;
  else if (isRecord(payload)) label = text(payload.detail) || text(payload.stage);
  // A step belongs to the pass in flight, which may be for a unit no longer selected.
  if (label !== '' && loop.passIp !== null) setAct('Measuring ' + loop.passIp + ' — ' + label);
  if (loop.passIp !== null && isRecord(payload) && payload.stage === 'warn' && text(payload.detail) !== '') {
    loop.failures.push(text(payload.detail));
  }
}

// What did not measure in the latest pass, readable until the next pass ends: a warning
// lasts only until the next step, and a missing segment alone does not say why. The method
// is named as its segment is; the reason is iperf3's own.
function showFailed(details) {
  el('dx-failed').replaceChildren(...details.map((detail) => {
    const named = /^([a-z]+) failed: /.exec(detail);
    const label = named ? lookup(METHOD_SHORT, named[1]) : undefined;
    const line = label ? label + detail.slice(named[1].length) : detail;
    const item = make('li', '', line);
    item.title = line;
    return item;
  }));
}

const pick = (runs, method) => runs.find((run) => run.method === method) || null;
const streamsOf = (run) => (run ? listOf(run.streams).filter(isRecord) : []);
const sendSide = (run) => streamsOf(run).find((s) => s.desktop_receives === false) || null;
const recvSide = (run) => streamsOf(run).find((s) => s.desktop_receives === true) || null;
const present = (v) => v !== null && v !== undefined;
const firstPresent = (...values) => values.find(present) ?? null;
const numberOf = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const mbitsOf = (side) => (side ? numberOf(side.mbits) : null);

function applyReport(report, reportText) {
  onScreen.resultAt = timeOfDay();
  onScreen.resultEarlier = false;
  state.report = report;
  state.text = typeof reportText === 'string' ? reportText : '';
  const runs = listOf(report && report.runs).filter(isRecord);
  const picked = {};
  for (const method of METHOD_ORDER) picked[method] = pick(runs, method);

  const here = firstPresent(mbitsOf(sendSide(picked.forward)), mbitsOf(sendSide(picked.bidir)));
  const there = firstPresent(mbitsOf(recvSide(picked.reverse)), mbitsOf(recvSide(picked.bidir)));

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
const findingKind = (title) => text(title).replace(/[0-9]+(?:\.[0-9]+)?/g, '#');

// `measured`: the pass measured both directions, so an empty list means nothing stood out.
function renderFindings(findings, measured = false) {
  const list = listOf(findings).filter(isRecord);
  const empty = el('v-empty');
  empty.hidden = list.length > 0;
  setText(empty, measured ? 'Nothing stood out in what was measured.' : 'Findings appear once both directions have been measured.');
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
function showResultAge() {
  const earlier = onScreen.resultAt !== '' && onScreen.resultEarlier;
  el('run').classList.toggle('is-earlier', earlier);
  const n = el('findings').children.length;
  let count = n ? n + ' on this run' : '';
  if (earlier) count = n ? `${n} in the last measured pass, at ${onScreen.resultAt}` : `last measured pass at ${onScreen.resultAt}`;
  setText(el('v-n'), count);
  ribbonNote();
}

// ---- duplex ribbon

// Frames are asked for only when something changed, so an idle ribbon costs nothing.
function markRedraw() {
  ribbon.redrawWanted = true;
  if (ribbon.framePending) return;
  ribbon.framePending = true;
  requestAnimationFrame(drawRibbon);
}

function resetSeries() {
  state.segs = [];
  renderMethods();
  markRedraw();
}

function segFor(method) {
  let seg = state.segs.find((s) => s.method === method);
  if (seg) return seg;
  seg = { method, label: lookup(METHOD_SHORT, method) || method, here: [], there: [], hereMean: null, thereMean: null, live: false };
  const rank = (m) => {
    const i = METHOD_ORDER.indexOf(m);
    return i < 0 ? METHOD_ORDER.length : i;
  };
  const at = state.segs.findIndex((s) => rank(s.method) > rank(method));
  if (at < 0) state.segs.push(seg);
  else state.segs.splice(at, 0, seg);
  renderMethods();
  return seg;
}

function pushSample(method, here, there) {
  const seg = segFor(method);
  if (!seg.live) {
    seg.live = true;
    renderMethods();
  }
  seg.here.push(here);
  seg.there.push(there);
  if (seg.here.length > SAMPLE_CAP) seg.here.splice(0, seg.here.length - SAMPLE_CAP);
  if (seg.there.length > SAMPLE_CAP) seg.there.splice(0, seg.there.length - SAMPLE_CAP);
  markRedraw();
  el('dx-alt').textContent = '';
  if (present(here)) showRate(el('dx-here-now'), here);
  if (present(there)) showRate(el('dx-there-now'), there);
}

function onProbeSample(event) {
  const payload = event && isRecord(event.payload) ? event.payload : {};
  const method = typeof payload.method === 'string' && payload.method !== '' ? payload.method : 'forward';
  pushSample(method, numberOf(payload.here_mbits), numberOf(payload.there_mbits));
}

function setSegMean(method, label, here, there) {
  const seg = segFor(method);
  seg.label = label;
  seg.hereMean = here;
  seg.thereMean = there;
  markRedraw();
}

function renderMethods() {
  el('dx-methods').replaceChildren(...state.segs.map((seg) => {
    const cell = make('div', 'dx-m', seg.label);
    cell.title = seg.label;
    if (seg.live) cell.classList.add('is-live');
    return cell;
  }));
}

function ribbonNote() {
  let note = '';
  if (!state.segs.length) {
    note = onScreen.notMeasured || 'Waiting for the first measurement.';
  } else if (onScreen.resultAt !== '' && onScreen.resultEarlier) {
    note = `last measured pass at ${onScreen.resultAt}`;
  }
  setText(el('dx-alt'), note);
}

function drawRibbon() {
  ribbon.framePending = false;
  if (!ribbon.redrawWanted) return;
  ribbon.redrawWanted = false;

  const canvas = el('dx-canvas');
  const d = Math.min(2, window.devicePixelRatio || 1);
  const box = canvas.getBoundingClientRect();
  const W = Math.max(80, Math.round(box.width * d));
  const H = Math.max(40, Math.round(box.height * d));
  if (canvas.width !== W) canvas.width = W;
  if (canvas.height !== H) canvas.height = H;

  const root = getComputedStyle(document.documentElement);
  const colour = (name, fallback) => root.getPropertyValue(name).trim() || fallback;
  const hereColour = colour('--here', '#8f8bf2');
  const thereColour = colour('--there', '#34c8bf');
  const rule = colour('--rule', '#26333f');
  const rule2 = colour('--rule-2', '#32424f');
  const ink3 = colour('--ink-3', '#64778a');

  const ctx = canvas.getContext('2d');
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  ctx.clearRect(0, 0, W, H);
  const p = Math.round(7 * d);
  const m = Math.round(H / 2);
  const g = Math.max(1, Math.round(d));
  const h = m - p - g;
  const segs = state.segs;

  if (segs.length) {
    let top = state.ceiling;
    if (top === null) {
      top = 1;
      for (const seg of segs) {
        for (const v of [...seg.here, ...seg.there, seg.hereMean, seg.thereMean]) if (present(v) && v > top) top = v;
      }
    }
    const heightOf = (v) => (present(v) && Number.isFinite(v) ? Math.min(1, v / top) * h : 0);
    const w = W / segs.length;
    const q = Math.max(1, Math.round(d));

    const side = (x, samples, mean, fill, up) => {
      ctx.fillStyle = fill;
      const bar = (bx, bw, bh) => ctx.fillRect(bx, up ? m - g - bh : m + g, bw, bh);
      if (samples.length) {
        const k = samples.length;
        const c = (w - q) / k;
        const bw = Math.max(1, c > 3 ? c - q : c);
        samples.forEach((v, j) => {
          const bh = heightOf(v);
          if (bh <= 0) return;
          ctx.globalAlpha = j === k - 1 ? 1 : 0.84;
          bar(x + j * c, bw, Math.max(1, bh));
        });
      } else {
        const bh = heightOf(mean);
        if (bh > 0) {
          ctx.globalAlpha = 0.9;
          bar(x + q, w - 2 * q, Math.max(1, bh));
        }
      }
      ctx.globalAlpha = 1;
    };

    segs.forEach((seg, i) => {
      const x = i * w;
      if (i > 0) {
        ctx.strokeStyle = rule;
        ctx.lineWidth = 1;
        ctx.setLineDash([]);
        ctx.beginPath();
        ctx.moveTo(Math.round(x) + 0.5, p);
        ctx.lineTo(Math.round(x) + 0.5, H - p);
        ctx.stroke();
      }
      side(x, seg.here, seg.hereMean, hereColour, true);
      side(x, seg.there, seg.thereMean, thereColour, false);
    });
  }

  // The grid goes on top: the ceiling stays visible over full bars.
  const dash = Math.round(3 * d);
  ctx.lineWidth = 1;
  ctx.strokeStyle = rule2;
  ctx.setLineDash([dash, dash]);
  for (const y of [p + 0.5, H - p - 0.5]) {
    ctx.beginPath();
    ctx.moveTo(0, y);
    ctx.lineTo(W, y);
    ctx.stroke();
  }
  ctx.setLineDash([]);
  ctx.strokeStyle = ink3;
  ctx.globalAlpha = 0.8;
  ctx.beginPath();
  ctx.moveTo(0, m + 0.5);
  ctx.lineTo(W, m + 0.5);
  ctx.stroke();
  ctx.globalAlpha = 1;
}

// ---- report actions

// The tooltip as the document gives it; the last saved path follows it.
const SAVE_TIP = el('btn-save').title;

async function copyReport() {
  const reportText = state.text;
  if (!reportText) return;
  try {
    await navigator.clipboard.writeText(reportText);
    answerAct('Report copied');
  } catch (_) {
    answerAct('Could not copy the report');
  }
}

function reportFileName(report) {
  const target = isRecord(report.target) ? report.target : {};
  const address = (text(target.ip) || 'nas').replace(/[^A-Za-z0-9_.-]/gu, '_');
  const stamp = text(report.generated_local).replace(/[^0-9]/g, '').slice(0, 14);
  return 'pathlume_' + address + '_' + (stamp || 'report') + '.txt';
}

async function saveReport() {
  const report = state.report;
  const reportText = state.text;
  if (!reportText || !report) return;
  try {
    const name = reportFileName(report);
    const service = window.shell.path;
    const folder = service && typeof service.downloadDir === 'function' ? text(await service.downloadDir()) : '';
    // Joined with this platform's separator.
    const path = folder === '' ? name : folder.endsWith('/') ? folder + name : folder + '/' + name;
    const written = text(await invoke('save_report', { path, text: reportText }));
    answerAct('Saved ' + written);
    el('btn-save').title = SAVE_TIP + ' — last saved to ' + written;
  } catch (e) {
    answerAct(`Could not save the report: ${errText(e)}`);
  }
}

async function openInstaller() {
  try {
    await invoke('open_url', { url: LATEST_URL });
    answerAct('Opened the installer download in your browser');
  } catch (e) {
    answerAct(`Could not open the download: ${errText(e)}`);
  }
}

// ---- motion alignment ----------------------------------------------------------------

// app.css moves in held steps of MOTION_STEP_MS; starting every animation on the same grid
// of the document's timeline makes their steps fall in the same frames, so the software
// renderer repaints once per step for all of them. Rounding down keeps the first frame.
// Only the animations that the events announce are aligned, the others were at their own
// start. The engine finds an element's animations by walking every animation of the
// document, so the starts of one frame are gathered and aligned in one walk, in a task after
// the frame: one walk per start grew with the square of the rows.
// WebKit keeps every animation that script has held alive for as long as it has a timeline,
// ended or not: about 20 KiB each, and a pass starts and ends a few. Each walk takes the
// timeline from those held before that the document no longer runs, so the engine can free them.
function alignMotion(event) {
  if (event.target instanceof Element) noteStart(event.target, event.animationName, event.pseudoElement);
}

// The engine may draw the document, and start the animations it holds, before this script
// runs: their events reached no one.
function alignEarlyMotion() {
  for (const a of document.getAnimations()) {
    if (a instanceof CSSAnimation && a.effect && a.effect.target) noteStart(a.effect.target, a.animationName, a.effect.pseudoElement);
  }
}

function noteStart(target, name, pseudoElement) {
  if (motion.starts.size === 0) motion.task.port2.postMessage(null);
  const key = name + '\n' + (pseudoElement || '');
  const keys = motion.starts.get(target);
  if (keys) keys.add(key);
  else motion.starts.set(target, new Set([key]));
}

function alignStarted() {
  if (motion.starts.size === 0) return;
  const starts = new Map(motion.starts);
  motion.starts.clear();
  const running = new Set(document.getAnimations());
  for (const a of motion.held) if (!running.has(a)) a.timeline = null;
  motion.held = running;
  const pending = [];
  for (const a of running) {
    const effect = a.effect;
    const keys = effect ? starts.get(effect.target) : undefined;
    if (!keys || !keys.has(a.animationName + '\n' + (effect.pseudoElement || ''))) continue;
    if (a.startTime === null) pending.push(a);
    else snapStart(a);
  }
  if (pending.length) snapWhenStarted(pending, MOTION_TRIES);
}

// An animation still pending at the walk gets its start time with a later frame. Its ready
// promise would say when, but WebKit then keeps the animation for good.
function snapWhenStarted(pending, tries) {
  requestAnimationFrame(() => {
    const still = [];
    for (const a of pending) {
      if (a.startTime !== null) snapStart(a);
      else if (a.playState !== 'idle') still.push(a);
    }
    if (still.length && tries > 1) snapWhenStarted(still, tries - 1);
  });
}

function snapStart(a) {
  const t = a.startTime;
  if (t !== null && t % MOTION_STEP_MS !== 0) a.startTime = Math.floor(t / MOTION_STEP_MS) * MOTION_STEP_MS;
}

// ---- load ----------------------------------------------------------------------------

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
wireRoster();
el('btn-here').addEventListener('click', toggleHere);
el('btn-all').addEventListener('click', runEveryProbe);
el('btn-dl').addEventListener('click', openInstaller);
el('btn-copy').addEventListener('click', copyReport);
el('btn-save').addEventListener('click', saveReport);
el('tgt').addEventListener('submit', submitTarget);
el('tgt-in').addEventListener('input', () => showWhy(''));
motion.task.port1.onmessage = alignStarted;
document.addEventListener('animationstart', alignMotion);
alignEarlyMotion();
subscribe('probe-sample', onProbeSample);
subscribe('probe-step', onProbeStep);
subscribe('scan-step', onScanStep);
boot();
