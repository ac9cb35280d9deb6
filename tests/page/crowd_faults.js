// crowdFaults(): run in the page (Chromium in the page tests, the real window's engine in
// real_window_crowded.py), it answers what a person would find cut, covered or out of reach
// in the caption, under "Save report" and in the status line, and which caption figures stand.
function crowdFaults() {
  const faults = [];
  const shown = (n) => !!n && n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
  const box = (r) => ({ l: r.left, t: r.top, r: r.right, b: r.bottom });
  const meet = (a, b) => ({ l: Math.max(a.l, b.l), t: Math.max(a.t, b.t), r: Math.min(a.r, b.r), b: Math.min(a.b, b.b) });
  const area = (a) => Math.max(0, a.r - a.l) * Math.max(0, a.b - a.t);
  const inside = (a, b) => a.l >= b.l - 0.5 && a.r <= b.r + 0.5 && a.t >= b.t - 0.5 && a.b <= b.b + 0.5;
  // The part of the window through which `from` and its ancestors let content show.
  const clipOf = (from) => {
    let c = { l: 0, t: 0, r: innerWidth, b: innerHeight };
    for (let a = from; a && a !== document.documentElement; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
      const r = a.getBoundingClientRect();
      c = meet(c, { l: r.left + a.clientLeft, t: r.top + a.clientTop, r: r.left + a.clientLeft + a.clientWidth, b: r.top + a.clientTop + a.clientHeight });
    }
    return c;
  };
  const textRects = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0).map(box);
  };
  const whole = (node) => textRects(node).every((r) => inside(r, clipOf(node)));
  const tipOf = (node) => {
    for (let a = node; a; a = a.parentElement) if (a.title) return a.title;
    return '';
  };

  // Caption: each figure whole or not there; the items side by side inside the window.
  const cap = document.querySelector('header.cap');
  const items = [...cap.children].filter(shown);
  for (let i = 0; i < items.length; i++) {
    const r = items[i].getBoundingClientRect();
    if (r.right > innerWidth + 0.5) faults.push(`caption: ${items[i].id} runs out of the window`);
    if (i > 0 && r.left < items[i - 1].getBoundingClientRect().right - 0.5) faults.push(`caption: ${items[i].id} overlaps ${items[i - 1].id}`);
  }
  const stats = [...document.querySelectorAll('#cap-stats .stat')];
  const standing = [];
  for (const stat of stats) {
    const key = stat.querySelector('.stat-k').textContent;
    if (!shown(stat)) continue;
    standing.push(key);
    const r = box(stat.getBoundingClientRect());
    if (!inside(r, clipOf(stat.parentElement)) || !whole(stat) || stat.scrollWidth > stat.clientWidth + 0.5) {
      faults.push(`caption: ${key} is cut, reads "${stat.textContent}"`);
    }
  }
  // The figures leave in the reverse of this order: LINKS first, LISTENER last.
  const order = ['LISTENER', 'UNITS', 'LINKS'];
  const kept = order.filter((k) => standing.includes(k));
  if (kept.join() !== order.slice(0, kept.length).join()) faults.push(`caption: figures left out of order, ${standing.join(', ')} stand`);
  const sep = document.getElementById('cap-sep');
  const note = document.getElementById('cap-note');
  if (shown(note)) {
    const noteText = document.getElementById('cap-note-t');
    if (!whole(noteText) && tipOf(noteText) !== noteText.textContent) faults.push('caption: the note is cut without its tooltip');
  }
  // The note gives way first: the figure that would come back next finds no room even with
  // the note at its least width.
  if (shown(document.getElementById('cap-stats')) && standing.length < stats.length) {
    const next = stats.find((stat) => order[standing.length] === stat.querySelector('.stat-k').textContent);
    next.hidden = false;
    const sepHidden = sep.hidden;
    sep.hidden = false;
    const room = document.getElementById('cap-win').getBoundingClientRect().right <= cap.getBoundingClientRect().right + 0.5;
    next.hidden = true;
    sep.hidden = sepHidden;
    if (room) faults.push(`caption: ${order[standing.length]} left though the note could give way`);
  }
  if (shown(sep) && standing.length === 0) faults.push('caption: the rule after the name stands alone');

  // "Save report" covers nothing: no text, chip or panel of the main area lies under it.
  const save = document.getElementById('btn-save');
  const s = box(save.getBoundingClientRect());
  const walk = document.createTreeWalker(document.getElementById('main'), NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (save.contains(n)) continue;
    if (n.nodeType === Node.TEXT_NODE) {
      if (n.textContent.trim() === '' || !shown(n.parentElement)) continue;
      const clip = clipOf(n.parentElement);
      for (const r of textRects(n)) {
        if (area(meet(meet(r, clip), s)) > 0.5) faults.push(`"Save report" covers the text "${n.textContent.slice(0, 40)}"`);
      }
    } else if (shown(n)) {
      const cs = getComputedStyle(n);
      const painted = cs.borderLeftStyle !== 'none' || cs.borderTopStyle !== 'none' || cs.backgroundColor !== 'rgba(0, 0, 0, 0)'
        || n instanceof SVGSVGElement || n instanceof HTMLCanvasElement;
      if (!painted) continue;
      const r = meet(box(n.getBoundingClientRect()), clipOf(n.parentElement));
      if (area(meet(r, s)) > 0.5) faults.push(`"Save report" covers ${n.id || n.className.baseVal || n.className}`);
    }
  }

  // Status line: every text whole or whole in a tooltip; no empty cell.
  for (const cell of document.querySelectorAll('footer.sline .sl-cell')) {
    if (!shown(cell)) continue;
    if (cell.textContent.trim() === '') faults.push(`status line: an empty cell (${cell.id || cell.className})`);
  }
  for (const id of ['sl-listener', 'sl-peer', 'sl-act', 'sl-duty', 'sl-ver']) {
    const node = document.getElementById(id);
    if (!shown(node) || node.textContent === '') continue;
    if (!whole(node) && tipOf(node) !== node.textContent) faults.push(`status line: ${id} is cut with no way to read "${node.textContent}"`);
  }
  return { faults, standing };
}
