// The motion alignment: the page's animations step on one grid of the timeline.

const MOTION_STEP_MS = 100;
const MOTION_TRIES = 30;         // frames a pending animation is waited for, to align it

// The starts gathered for the next walk, the task that runs it, and every animation the last
// walk held.
const motion = {
  starts: new Map(),   // element -> the names and pseudo-elements that started
  task: new MessageChannel(),
  held: new Set(),
};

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

export function wireMotion() {
  motion.task.port1.onmessage = alignStarted;
  document.addEventListener('animationstart', alignMotion);
  alignEarlyMotion();
}
