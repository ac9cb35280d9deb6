'use strict';

// ---- constants and tables ------------------------------------------------------------

const DISCOVERY_MS = 20000;
const LISTENER_MS = 3000;
const REST_MS = 8000;
const SAMPLE_CAP = 240;
const UNIT_MISSES_BEFORE_DROP = 3;
const ROSTER_REDRAW_MS = 5000;

// Frozen null-prototype tables: a state or source text such as "constructor" from an answer
// must not find an inherited member.
const table = (entries) => Object.freeze(Object.assign(Object.create(null), entries));

const LISTENER_LED = table({ listening: 'up', blocked: 'warn', failed: 'bad', stopped: 'wait' });
const LISTENER_SHORT = table({ listening: 'up', blocked: 'blocked', failed: 'failed', stopped: 'off' });
const LISTENER_WORD = table({
  listening: 'reachable', blocked: 'blocked from outside', failed: 'failed to start', stopped: 'stopped',
});

const SOURCE_WORD = table({ vexa: 'discovery', iperf3: 'port sweep', 'vexa+iperf3': 'disc + sweep' });

// ---- shared state --------------------------------------------------------------------

const state = {
  units: new Map(),   // ip text -> RosterEntry
  links: [],          // the last answer of `adapters`
  sel: null,
  port: 5201,
  report: null,
  text: '',
  measuring: false,
  forceAll: false,
  skipRest: false,
  ceiling: null,
  segs: [],
  stop: false,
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

function setAct(text, busy) {
  el('sl-act').textContent = text;
  if (busy !== undefined) el('sl-spin').hidden = !busy;
}

function setDuty(text) {
  const cell = el('sl-duty');
  cell.textContent = text || '';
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
  node.innerHTML = '<b>' + esc(bold) + '</b>' + esc(rest);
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

// The version goes to the status line; a missing iperf3 gets the caption's note, which the
// measurement's failure text points to.
function showHealth(health) {
  if (!isRecord(health)) return;
  el('sl-ver').textContent = text(health.iperf3_version);
  const problem = text(health.problem);
  const note = el('cap-note');
  el('cap-note-t').textContent = problem;
  note.title = problem;
  note.hidden = problem === '';
}

async function pollListener() {
  let status;
  try {
    status = await invoke('server_status');
    if (!isRecord(status) || typeof status.state !== 'string') throw new Error('unreadable answer');
  } catch (_) {
    el('sl-listener').textContent = 'listener unavailable';
    el('sl-led').dataset.led = 'bad';
    return;
  }
  const st = status.state;
  const ledValue = lookup(LISTENER_LED, st) || 'wait';
  const short = lookup(LISTENER_SHORT, st) || st;
  const word = lookup(LISTENER_WORD, st) || st;
  const port = text(status.port);

  const cap = el('cap-listener');
  cap.querySelector('.led').dataset.led = ledValue;
  setBold(el('cap-listener-v'), port, ' ' + short);
  el('sl-led').dataset.led = ledValue;
  el('sl-listener').textContent = 'listener ' + port + ' ' + word;

  const detail = typeof status.detail === 'string' ? status.detail : '';
  const addresses = listOf(status.addresses).map(text);
  cap.title = detail !== ''
    ? st + ': ' + detail
    : 'iperf3 listener on this computer, on ' + (addresses.length ? addresses.join(', ') : 'every adapter');

  const peer = text(status.last_peer);
  const peerCell = el('sl-peer');
  peerCell.hidden = peer === '';
  peerCell.textContent = peer === '' ? '' : 'last peer ' + peer;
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
    try {
      const answer = await invoke('scan', { port: state.port, sweepSubnets: true });
      const result = isRecord(answer) ? answer : {};
      answered = true;
      reconcile(listOf(result.units));
      const notes = listOf(result.notes).map(text);
      const note = el('units-note');
      note.textContent = notes.join(' · ');
      note.hidden = notes.length === 0;
      const ifaces = listOf(result.interfaces);
      if (ifaces.length) renderLinksFromIfaces(ifaces);
    } catch (e) {
      setAct(`Discovery failed: ${errText(e)}`);
    }
    markChecking(false);
    el('units-age').textContent = timeOfDay();
    if (answered && !state.measuring) setAct('Idle. Pick a unit to measure it.');
    await sleep(DISCOVERY_MS);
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

function orderedUnits() {
  return [...state.units.values()].sort((a, b) => {
    const ao = a.row.iperf_open === true;
    const bo = b.row.iperf_open === true;
    if (ao !== bo) return ao ? -1 : 1;
    return collator.compare(addressKey(a.row.ip), addressKey(b.row.ip));
  });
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

function unitRow(entry, now) {
  const row = entry.row;
  const ip = text(row.ip);
  const host = text(row.hostname);
  const model = text(row.model);
  const instance = text(row.instance);
  const open = row.iperf_open === true;
  const stale = entry.misses > 0;

  const node = make('div', 'urow');
  node.classList.toggle('is-sel', ip === state.sel);
  node.classList.toggle('is-checking', entry.checking);
  node.classList.toggle('is-stale', stale);
  node.dataset.ip = ip;
  node.setAttribute('role', 'option');
  node.setAttribute('aria-selected', String(ip === state.sel));
  node.tabIndex = 0;
  let tip = (host || ip) + ' — ' + ip;
  if (model) tip += ' — ' + model;
  if (instance) tip += ' — ' + instance;
  node.title = tip;

  let tail;
  if (stale) tail = 'seen ' + ago(now - entry.lastSeen) + ' ago';
  else if (open) tail = sourceWord(entry, row);
  else tail = 'no iperf3';
  node.append(
    led(open ? 'up' : stale ? 'wait' : 'warn'),
    make('span', 'u-host', host || ip),
    make('span', 'u-ip', ip),
    make('span', 'u-model', model),
    make('span', 'u-tail', tail),
  );
  return node;
}

function renderUnits() {
  const entries = orderedUnits();
  const now = Date.now();
  el('units-empty').hidden = entries.length > 0;
  const open = entries.filter((entry) => entry.row.iperf_open === true).length;
  if (entries.length) setBold(el('cap-units-v'), open, '/' + entries.length);
  else setBold(el('cap-units-v'), 0, '');

  const list = el('units');
  // The rebuild must not take the keyboard focus away from the row that holds it.
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.ip : null;
  list.replaceChildren(...entries.map((entry) => unitRow(entry, now)));
  if (focused !== null && focused !== undefined) {
    for (const node of list.children) if (node.dataset.ip === focused) node.focus();
  }
}

function wireRoster() {
  const list = el('units');
  const rowOf = (event) => (event.target instanceof Element ? event.target.closest('.urow') : null);
  list.addEventListener('click', (event) => {
    const row = rowOf(event);
    if (row) select(row.dataset.ip);
  });
  list.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const row = rowOf(event);
    if (!row) return;
    event.preventDefault();
    select(row.dataset.ip);
  });
}

// An adapter's facts: its `nic` when the program described it, else what `iface` gives.
function factsOf(entry) {
  if (!isRecord(entry)) return {};
  if (isRecord(entry.nic)) return entry.nic;
  const iface = isRecord(entry.iface) ? entry.iface : {};
  return { alias: iface.alias, ipv4: iface.ipv4, prefix: iface.prefix };
}

function renderLinksFromIfaces(ifaces) {
  setBold(el('cap-links-v'), ifaces.length, '');
}

function linkRow(entry) {
  const f = factsOf(entry);
  const ipv4 = text(f.ipv4);
  const siblings = listOf(f.hub_siblings).map(text);
  const node = make('div', 'nrow');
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
}

// The typed address: null for nothing to do, { ipv6: true } for a refused form, else the
// host and the port it names (null when it names none).
function parseTarget(typed) {
  const t = text(typed).trim();
  if (t === '') return null;
  if (t.includes('[') || t.indexOf(':') !== t.lastIndexOf(':')) return { ipv6: true };
  const colon = t.lastIndexOf(':');
  if (colon >= 1) {
    const port = parseInt(t.slice(colon + 1), 10);
    if (port >= 1 && port <= 65535) return { host: t.slice(0, colon), port };
  }
  return { host: t, port: null };
}

async function submitTarget(event) {
  event.preventDefault();
  const input = el('tgt-in');
  const target = parseTarget(input.value);
  if (!target) return;
  if (target.ipv6) {
    setAct('IPv6 is not supported yet', false);
    return;
  }
  if (target.port !== null) state.port = target.port;
  const host = target.host;
  setAct('Checking ' + host, false);
  let open = false;
  try {
    const answer = await invoke('check_target', { target: host, port: state.port });
    open = isRecord(answer) && answer.iperf_open === true;
  } catch (_) {
    // An unreachable address is still worth listing.
  }
  state.units.set(host, {
    row: { ip: host, hostname: '', model: '', via: [], instance: null, iperf_open: open, source: 'by address' },
    misses: 0,
    lastSeen: Date.now(),
    checking: false,
    manual: true,
  });
  renderUnits();
  input.value = '';
  select(host);
}

function hereRow(key, value, valueClass) {
  const row = make('div', 'hp-row');
  const dd = make('dd', 'hp-v', value);
  if (valueClass) dd.classList.add(valueClass);
  row.append(make('dt', 'hp-k', key), dd);
  return row;
}

function hereCard(entry) {
  const f = factsOf(entry);
  const card = make('div', 'hp-nic');
  const head = make('div', 'hp-h');
  head.append(make('span', 'hp-name', text(f.alias) || text(f.name)), make('span', 'hp-speed', text(f.link_speed) || 'no link'));
  const dl = make('dl', 'hp-dl');
  const prefix = Number(f.prefix) || 0;
  dl.append(
    hereRow('address', (text(f.ipv4) || 'none') + (prefix !== 0 ? '/' + prefix : '')),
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

  const links = listOf(state.links);
  const who = make('div', 'who');
  const title = make('div', 'who-id');
  title.append(useSymbol('mark-here', 'hp-flag'), make('span', 'who-ip', 'This computer'),
    make('span', 'chip', links.length + ' adapters'));
  const listener = make('div', 'who-via');
  const copy = make('span', 'hp-listener', el('sl-listener').textContent);
  copy.id = 'hp-listener';
  listener.append(make('span', 'who-k', 'LISTENER'), copy);
  who.append(title, listener);

  const parts = [who, make('p', 'hp-note',
    'A NAS on any reachable segment can measure towards this machine while the listener is up. ' +
    'Nothing has to be started here for that to work.')];
  if (links.length) parts.push(...links.map(hereCard));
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

function select(ip) {
  if (!ip || ip === state.sel) return;
  state.sel = ip;
  state.report = null;
  state.text = '';
  renderUnits();
  const entry = state.units.get(ip);
  const row = entry ? entry.row : { ip };
  hideHere();
  el('empty-main').hidden = true;
  el('run').hidden = false;
  el('who-ip').textContent = ip;
  el('who-host').textContent = text(row.hostname);
  const model = el('who-model');
  model.textContent = text(row.model);
  model.hidden = text(row.model) === '';
  const inst = el('who-inst');
  inst.textContent = text(row.instance);
  inst.hidden = text(row.instance) === '';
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
wireRoster();
el('btn-here').addEventListener('click', toggleHere);
el('tgt').addEventListener('submit', submitTarget);
subscribe('scan-step', onScanStep);
boot();
