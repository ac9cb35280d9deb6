// The frame: the window's buttons, iperf3's health, the listener's state, the caption.
import { appWindow, el, invoke, isRecord, listOf, lookup, setBold, setText, table, text } from './shared.js';
import { state } from './state.js';

const LISTENER_LED = table({ listening: 'up', blocked: 'warn', failed: 'bad', stopped: 'wait' });
const LISTENER_SHORT = table({ listening: 'up', blocked: 'blocked', failed: 'failed', stopped: 'off' });
const LISTENER_WORD = table({
  listening: 'reachable', blocked: 'blocked from outside', failed: 'failed to start', stopped: 'stopped',
});

function windowCall(op) {
  try {
    Promise.resolve(op()).catch(() => {});
  } catch (_) {
    // A refused operation leaves the window as it is.
  }
}

export function wireWindowButtons() {
  el('win-min').addEventListener('click', () => windowCall(() => appWindow().minimize()));
  el('win-max').addEventListener('click', () => windowCall(() => appWindow().toggleMaximize()));
  el('win-close').addEventListener('click', () => {
    state.stop = true;
    windowCall(() => appWindow().close());
  });
}

// The version cell shows iperf3's version until a report brings its own, and again for a new
// unit; a cell with nothing to say is not shown.
export function setVer(value) {
  const cell = el('sl-ver');
  setText(cell, value);
  cell.title = value;
  cell.hidden = value === '';
}

// The version goes to the status line; a missing iperf3 gets the caption's note, which the
// measurement's failure text points to.
export function showHealth(health) {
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
export function showListenerClaim(listening) {
  el('em-p').hidden = !listening;
}

// The status line's listener text, and its copy in the "This computer" pane while it exists.
function showListenerLine(value) {
  setText(el('sl-listener'), value);
  const copy = el('hp-listener');
  if (copy) setText(copy, value);
}

export async function pollListener() {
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

export function watchCaption() {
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
export function keepSaveRoom() {
  const save = el('btn-save');
  const room = () => {
    const right = parseFloat(getComputedStyle(save).right) || 0;
    el('main').style.setProperty('--save-room', Math.ceil(save.offsetWidth + right) + 'px');
  };
  new ResizeObserver(room).observe(save);
  room();
}

// A text that may be longer than its cell: its tooltip always holds all of it.
export function mirrorTitle(node) {
  const copy = () => { if (node.title !== node.textContent) node.title = node.textContent; };
  new MutationObserver(copy).observe(node, { childList: true, characterData: true, subtree: true });
  copy();
}
