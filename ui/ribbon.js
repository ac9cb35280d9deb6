// The duplex ribbon: each method's segment of samples and means, drawn on the canvas.
import { el, isRecord, lookup, make, numberOf, present, setText, showRate, table } from './shared.js';
import { onScreen, state } from './state.js';

const SAMPLE_CAP = 240;

export const METHOD_ORDER = Object.freeze(['forward', 'reverse', 'bidir', 'udp']);
export const METHOD_SHORT = table({ forward: 'this pc sends', reverse: 'NAS sends', bidir: 'both at once', udp: 'datagrams' });

// The ribbon's frames: a redraw is wanted, and a frame is already asked for.
const ribbon = {
  redrawWanted: true,
  framePending: false,
};

// Frames are asked for only when something changed, so an idle ribbon costs nothing.
export function markRedraw() {
  ribbon.redrawWanted = true;
  if (ribbon.framePending) return;
  ribbon.framePending = true;
  requestAnimationFrame(drawRibbon);
}

export function resetSeries() {
  state.segs = [];
  renderMethods();
  markRedraw();
}

function segFor(method) {
  let seg = state.segs.find((s) => s.method === method);
  if (seg) return seg;
  // `at` and `port`: the pass that measured it; `earlier` once a later pass did not.
  seg = {
    method, label: lookup(METHOD_SHORT, method) || method, here: [], there: [], hereMean: null, thereMean: null, live: false,
    at: '', port: state.port, earlier: false,
  };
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

export function onProbeSample(event) {
  const payload = event && isRecord(event.payload) ? event.payload : {};
  const method = typeof payload.method === 'string' && payload.method !== '' ? payload.method : 'forward';
  pushSample(method, numberOf(payload.here_mbits), numberOf(payload.there_mbits));
}

export function setSegMean(method, label, here, there) {
  const seg = segFor(method);
  seg.label = label;
  seg.hereMean = here;
  seg.thereMean = there;
  seg.at = onScreen.resultAt;
  seg.port = state.port;
  seg.earlier = false;
  markRedraw();
}

// A pass answered: what it did not measure is an earlier pass's, and what another port
// measured says nothing of this one.
export function ageSegments() {
  state.segs = state.segs.filter((seg) => seg.port === state.port);
  for (const seg of state.segs) seg.earlier = true;
  markRedraw();
}

export function renderMethods() {
  el('dx-methods').replaceChildren(...state.segs.map((seg) => {
    const cell = make('div', 'dx-m', seg.label);
    cell.title = seg.label;
    if (seg.live) cell.classList.add('is-live');
    if (seg.earlier) {
      cell.classList.add('is-earlier');
      cell.append(make('span', 'dx-m-at', seg.at));
      cell.title = `${seg.label} — measured in an earlier pass, at ${seg.at}`;
    }
    return cell;
  }));
}

// Results measured on another port than the one in use say which.
export const portNote = () => (onScreen.resultAt !== '' && onScreen.resultPort !== state.port ? ` on port ${onScreen.resultPort}` : '');

export function ribbonNote() {
  let note = '';
  if (!state.segs.length) {
    note = onScreen.notMeasured || 'Waiting for the first measurement.';
  } else if (onScreen.resultAt !== '' && (onScreen.resultEarlier || onScreen.resultPort !== state.port)) {
    note = `last measured pass${portNote()} at ${onScreen.resultAt}`;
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

    // An earlier pass's segment is drawn faint: this pass did not measure it.
    const side = (x, samples, mean, fill, up, faint) => {
      const alpha = (a) => (faint ? a * 0.35 : a);
      ctx.fillStyle = fill;
      const bar = (bx, bw, bh) => ctx.fillRect(bx, up ? m - g - bh : m + g, bw, bh);
      if (samples.length) {
        const k = samples.length;
        const c = (w - q) / k;
        const bw = Math.max(1, c > 3 ? c - q : c);
        samples.forEach((v, j) => {
          const bh = heightOf(v);
          if (bh <= 0) return;
          ctx.globalAlpha = alpha(j === k - 1 ? 1 : 0.84);
          bar(x + j * c, bw, Math.max(1, bh));
        });
      } else {
        const bh = heightOf(mean);
        if (bh > 0) {
          ctx.globalAlpha = alpha(0.9);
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
      side(x, seg.here, seg.hereMean, hereColour, true, seg.earlier);
      side(x, seg.there, seg.thereMean, thereColour, false, seg.earlier);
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
