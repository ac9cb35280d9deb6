// The page in Debian's Chromium, served from ui/ with the program's content security policy
// under a secure origin that never reaches a network (every request is answered here), with
// a fake `window.shell` whose answers are data and whose clock the test moves.
import { readFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '../..');
// PATHLUME_UI serves another version of the page (bench/pageheap.mjs compares two).
const UI = process.env.PATHLUME_UI || path.join(ROOT, 'ui');
export const ORIGIN = 'https://pathlume.test/';
export const ARTEFACTS = process.env.PATHLUME_ARTEFACTS || path.join(ROOT, 'build/artefacts/page');
mkdirSync(ARTEFACTS, { recursive: true });

const CSP = process.env.PATHLUME_CSP;
if (!CSP) throw new Error('PATHLUME_CSP is not set: run the page tests through CTest');

export const fixture = (name) => JSON.parse(readFileSync(path.join(HERE, 'fixtures', name), 'utf8'));

// The lab's recorded answers: what the page gets when a test says nothing else.
export const LAB = Object.freeze({
  health: fixture('lab/health.json'),
  server_status: fixture('lab/server_status.json'),
  adapters: fixture('lab/adapters.json'),
  scan: fixture('lab/scan.json'),
  check_target: fixture('lab/check_target.json'),
  adapter_for: fixture('lab/adapter_for.json'),
});

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
// The page's files, as the program embeds them: the names that the build reads (those of the
// page served, which may be another version).
const ASSETS = readFileSync(path.join(UI, 'assets.txt'), 'utf8').split('\n').map((line) => line.trim())
  .filter((line) => line !== '');

let browser = null;

export async function launch() {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Root in a container: Chromium's own sandbox cannot start there.
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
  });
  return browser;
}

export async function close() {
  if (browser) await browser.close();
  browser = null;
}

// The fake bridge, run in the page before its own script. `config.answers` maps a command
// to its default answer spec: { ok: value }, { err: text } or { hold: true } (stays pending
// until the test settles it). Queued specs (`__fake.queue`) go before the default.
function fakeBridge(config) {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const fake = {
    calls: [],
    answers: config.answers,
    queues: Object.create(null),
    pending: [],
    listeners: new Map(),
    windowOps: [],
    violations: [],
    clipboard: [],
    downloadDir: config.downloadDir,
    state: null,   // the page's shared state, once its modules have loaded
  };
  const settle = (call, spec) => {
    if (Object.prototype.hasOwnProperty.call(spec, 'err')) call.reject(spec.err);
    else call.resolve(clone(spec.ok));
  };
  fake.queue = (name, ...specs) => {
    (fake.queues[name] = fake.queues[name] || []).push(...specs);
  };
  // Settles the oldest pending call of `name`; answers whether there was one.
  fake.answer = (name, spec) => {
    const i = fake.pending.findIndex((c) => c.name === name);
    if (i < 0) return false;
    const [call] = fake.pending.splice(i, 1);
    settle(call, spec);
    return true;
  };
  fake.names = () => fake.calls.map((c) => c.name);
  fake.callsOf = (name) => fake.calls.filter((c) => c.name === name).map((c) => c.args);
  fake.emit = (name, payload) => {
    const set = fake.listeners.get(name);
    if (!set) return 0;
    for (const handler of Array.from(set.values())) handler({ event: name, payload: clone(payload) });
    return set.size;
  };
  const invoke = (name, args) => new Promise((resolve, reject) => {
    if (typeof name !== 'string') {
      reject('command name must be a string');
      return;
    }
    const call = { name, args: clone(args === undefined ? {} : args), resolve, reject };
    fake.calls.push({ name, args: call.args });
    const queue = fake.queues[name];
    const spec = queue && queue.length ? queue.shift() : fake.answers[name];
    if (!spec) {
      reject(`Command ${name} not found`);
      return;
    }
    if (spec.hold) {
      fake.pending.push(call);
      return;
    }
    // Answered after the call returns, as a task of the program answers.
    Promise.resolve().then(() => settle(call, spec));
  });
  let nextId = 1;
  const listen = (name, handler) => {
    const id = nextId++;
    if (!fake.listeners.has(name)) fake.listeners.set(name, new Map());
    fake.listeners.get(name).set(id, handler);
    return Promise.resolve(() => fake.listeners.get(name).delete(id));
  };
  const op = (name) => () => {
    fake.windowOps.push({ op: name, stop: fake.state ? fake.state.stop : null });
  };
  const appWindow = Object.freeze({
    minimize: op('minimize'), toggleMaximize: op('toggleMaximize'), close: op('close'), startDragging: op('startDragging'),
  });
  const shellPath = config.noPath ? undefined : Object.freeze({
    downloadDir: () => (fake.downloadDir === null ? Promise.reject('no downloads folder') : Promise.resolve(fake.downloadDir)),
  });
  const shell = { invoke, listen, appWindow };
  if (shellPath) shell.path = shellPath;
  Object.defineProperty(window, 'shell', { value: Object.freeze(shell), enumerable: true });
  Object.defineProperty(window, '__fake', { value: fake });
  document.addEventListener('securitypolicyviolation', (e) => {
    fake.violations.push({ directive: e.violatedDirective, sample: e.sample });
  });
  if (config.clipboard) {
    const clip = config.clipboard;
    Object.defineProperty(navigator, 'clipboard', {
      value: {
        writeText: (t) => {
          fake.clipboard.push(t);
          return clip === 'refuse' ? Promise.reject(new DOMException('denied', 'NotAllowedError')) : Promise.resolve();
        },
      },
    });
  }
}

async function serve(route) {
  const url = new URL(route.request().url());
  const name = url.pathname.replace(/^\//, '');
  const headers = { 'Content-Security-Policy': CSP };
  if (ASSETS.includes(name)) {
    await route.fulfill({
      status: 200,
      headers: { ...headers, 'Content-Type': TYPES[path.extname(name)] },
      body: readFileSync(path.join(UI, name)),
    });
  } else {
    await route.fulfill({ status: 404, headers: { ...headers, 'Content-Type': 'text/plain' }, body: '' });
  }
}

// Opens the page with the lab's answers overridden by `answers` (a command set to null has
// no answer at all). The clock stands still from 2026-01-01 12:00:00 until the test moves it.
// With `scriptLate`, the entry module app.js, and so every module it imports, arrives only
// once the engine has drawn the document and started its animations, as a loaded machine
// may have it.
export async function openPage(options = {}) {
  const {
    answers = {}, width = 1180, height = 820, reducedMotion = 'no-preference', downloadDir = '/home/person/Downloads',
    noPath = false, clipboard = 'record', deviceScaleFactor = 1, scriptLate = false,
  } = options;
  // A probe answers only when a test says how: left pending, it never ends a pass.
  const merged = { probe: { hold: true } };
  for (const [name, value] of Object.entries(LAB)) merged[name] = { ok: value };
  for (const [name, spec] of Object.entries(answers)) {
    if (spec === null) delete merged[name];
    else merged[name] = spec;
  }
  const context = await browser.newContext({ viewport: { width, height }, reducedMotion, deviceScaleFactor });
  // Nothing leaves the browser: the page's origin is answered here, anything else refused.
  let releaseScript = () => {};
  const scriptHeld = new Promise((r) => { releaseScript = r; });
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    if (!url.startsWith(ORIGIN)) return route.abort('blockedbyclient');
    if (scriptLate && url === ORIGIN + 'app.js') await scriptHeld;
    return serve(route);
  });
  await context.clock.install({ time: new Date('2026-01-01T12:00:00') });
  await context.clock.pauseAt(new Date('2026-01-01T12:00:00'));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.addInitScript(fakeBridge, { answers: merged, downloadDir, noPath, clipboard });
  const driver = new PageDriver(page, context, errors);
  if (!scriptLate) {
    await page.goto(ORIGIN + 'index.html');
  } else {
    await page.goto(ORIGIN + 'index.html', { waitUntil: 'commit' });
    await driver.until(() => document.getAnimations().some((a) => a.startTime !== null), undefined, 'the first animations');
    releaseScript();
    await page.waitForLoadState('load');
  }
  // A window operation records whether the page had stopped its loops by then.
  await driver.use((ui) => { __fake.state = ui.state; });
  return driver;
}

// The page's modules other than its entry, whose exports `PageDriver.use` hands to a test.
const MODULES = ASSETS.filter((name) => name.endsWith('.js') && name !== 'app.js');

export class PageDriver {
  constructor(page, context, errors) {
    this.page = page;
    this.context = context;
    this.errors = errors;
  }

  close() { return this.context.close(); }

  eval(fn, arg) { return this.page.evaluate(fn, arg); }

  // Runs `fn(ui, arg)` in the page, `ui` holding the exports of the page's modules imported
  // there under its own policy: the very instances the page runs, as the module map keeps
  // one per address. `arg` travels as JSON.
  use(fn, arg) {
    const load = `Promise.all(${JSON.stringify(MODULES)}.map((name) => import('./' + name)))`;
    const ui = `Object.assign(Object.create(null), ...await ${load})`;
    return this.page.evaluate(`(async () => (${fn})(${ui}, ${JSON.stringify(arg) ?? 'undefined'}))()`);
  }

  // Moves the page's clock forward, firing its timers in order.
  async tick(ms) {
    await this.context.clock.runFor(ms);
    await this.page.evaluate(() => new Promise((r) => Promise.resolve().then(r)));
  }

  names() { return this.eval(() => __fake.names()); }
  callsOf(name) { return this.eval((n) => __fake.callsOf(n), name); }
  queue(name, ...specs) { return this.eval(([n, s]) => __fake.queue(n, ...s), [name, specs]); }
  answer(name, spec) { return this.eval(([n, s]) => __fake.answer(n, s), [name, spec]); }
  emit(name, payload) { return this.eval(([n, p]) => __fake.emit(n, p), [name, payload]); }

  text(id) { return this.eval((i) => document.getElementById(i).textContent, id); }
  html(id) { return this.eval((i) => document.getElementById(i).innerHTML, id); }
  hidden(id) { return this.eval((i) => document.getElementById(i).hidden, id); }
  attr(id, name) { return this.eval(([i, n]) => document.getElementById(i).getAttribute(n), [id, name]); }
  shown(id) {
    return this.eval((i) => {
      const node = document.getElementById(i);
      return !!node && node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden';
    }, id);
  }

  // Resolves after the engine's next delivery of resize observations for `selector`, which
  // comes with a real rendering step (late on a loaded machine). A fresh observer's first
  // callback runs in the same step as the page's own and after them, so the page has then
  // answered the node's size.
  resized(selector) {
    return this.eval((sel) => new Promise((resolve) => {
      const seen = new ResizeObserver(() => {
        seen.disconnect();
        queueMicrotask(resolve);
      });
      seen.observe(document.querySelector(sel));
    }), selector);
  }

  // Polls `fn` in the page until it answers something truthy (real time, not the page's).
  until(fn, arg, what = 'condition', timeoutMs = 30000) {
    return this.#poll(() => this.page.evaluate(fn, arg), what, timeoutMs);
  }

  // As `until`, with `fn(ui, arg)` run as `use` runs it.
  untilUse(fn, arg, what = 'condition', timeoutMs = 30000) {
    return this.#poll(() => this.use(fn, arg), what, timeoutMs);
  }

  async #poll(evaluate, what, timeoutMs) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const v = await evaluate();
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // The roster as a person reads it.
  units() {
    return this.eval(() => [...document.querySelectorAll('#units .urow')].map((row) => ({
      ip: row.dataset.ip,
      host: row.querySelector('.u-host').textContent,
      model: row.querySelector('.u-model').textContent,
      tail: row.querySelector('.u-tail').textContent,
      led: row.querySelector('.led').dataset.led,
      classes: [...row.classList].filter((c) => c !== 'urow').sort(),
      title: row.title,
      selected: row.getAttribute('aria-selected'),
    })));
  }

  async screenshot(name) {
    const file = path.join(ARTEFACTS, name + '.png');
    await this.page.screenshot({ path: file, animations: 'disabled' });
    return file;
  }
}
