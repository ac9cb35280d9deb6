// Helpers that more than one section uses: the bridge, the document's nodes, the status
// line, the readers of answers and the formatters of rates. It imports no section.

// Frozen null-prototype tables: a state or source text such as "constructor" from an answer
// must not find an inherited member.
export const table = (entries) => Object.freeze(Object.assign(Object.create(null), entries));

const ACT_HOLD_MS = 5000;      // a person's answer stays readable this long

// The status line's hold: the loops' latest text, and the timer of a person's answer that
// holds the line (null when none does).
const hold = {
  loopText: '',
  timer: null,
};

// The bridge is looked up when called: no module touches the window while it loads, so that
// Node can import the pure helpers.
export const invoke = (name, args) => window.shell.invoke(name, args);
export const listen = (name, handler) => window.shell.listen(name, handler);
export const appWindow = () => window.shell.appWindow;

export const el = (id) => document.getElementById(id);

const ESCAPES = table({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' });
export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// The loops write the same texts again and again (the rest countdown four times a second);
// a node whose text stays is left alone, so that it is not laid out and repainted again.
export function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

// The loops' texts. While a person's answer holds the line they are kept, and the latest
// shows when the hold ends; the spinner follows them all the same.
export function setAct(text, busy) {
  hold.loopText = text;
  if (hold.timer === null) setText(el('sl-act'), text);
  if (busy !== undefined) el('sl-spin').hidden = !busy;
}

// A text that answers the person's own action: it stays ACT_HOLD_MS, whatever the loops
// write meanwhile, unless the person acts again. The spinner stays the loops'.
export function answerAct(text) {
  clearTimeout(hold.timer);
  hold.timer = setTimeout(endHold, ACT_HOLD_MS);
  setText(el('sl-act'), text);
}

export function endHold() {
  if (hold.timer === null) return;
  clearTimeout(hold.timer);
  hold.timer = null;
  setText(el('sl-act'), hold.loopText);
}

// A press on a control is the person acting again. The address form decides for itself,
// since submitting it empty does nothing.
export function wireActing() {
  const acts = (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target && target.closest('button, summary, .urow') && !target.closest('#tgt')) endHold();
  };
  document.addEventListener('click', acts, true);
  document.addEventListener('keydown', (event) => { if (event.key === 'Enter' || event.key === ' ') acts(event); }, true);
}

export function setDuty(text) {
  const cell = el('sl-duty');
  setText(cell, text || '');
  cell.hidden = !text;
}

// The text of a rejection: the bridge rejects with the command's text, a fault with an Error.
export function errText(e) {
  if (e && typeof e === 'object' && 'message' in e) return String(e.message);
  return String(e);
}

export const lookup = (tbl, key) => (typeof key === 'string' && Object.hasOwn(tbl, key) ? tbl[key] : undefined);
export const text = (v) => (v === null || v === undefined ? '' : String(v));
export const listOf = (v) => (Array.isArray(v) ? v : []);
export const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export const present = (v) => v !== null && v !== undefined;
export const numberOf = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// A bold value followed by plain text, as the caption stats show their figures.
export function setBold(node, bold, rest) {
  const html = '<b>' + esc(bold) + '</b>' + esc(rest);
  if (node.innerHTML !== html) node.innerHTML = html;
}

export function make(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

export function led(value) {
  const dot = make('span', 'led');
  dot.dataset.led = value;
  return dot;
}

export function useSymbol(id, className) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', className);
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
  use.setAttribute('href', '#' + id);
  svg.appendChild(use);
  return svg;
}

export function rate(mbits) {
  if (typeof mbits !== 'number' || !Number.isFinite(mbits)) return { figure: '–', unit: '' };
  if (mbits >= 1000) return { figure: (mbits / 1000).toFixed(2), unit: 'Gbit/s' };
  if (mbits >= 100) return { figure: mbits.toFixed(0), unit: 'Mbit/s' };
  return { figure: mbits.toFixed(1), unit: 'Mbit/s' };
}

export function showRate(node, mbits) {
  const r = rate(mbits);
  if (r.unit) node.replaceChildren(r.figure, make('small', '', r.unit));
  else node.replaceChildren(r.figure);
}
