/*
 * Supplies the index.html, app.js and app.css that the window test serves instead of the real page
 * in bridge mode. The HTML has a caption marked as a drag region, which holds a child span and a
 * button, and it loads its stylesheet and script from files rather than inline, so the content
 * security policy admits them. The script runs once on load, probes window.shell and the engine,
 * and sends all of its findings in one report call, which the window test checks.
 */
#pragma once
// A test page for the window shell: it exercises window.shell from the page and reports
// what it saw through the "report" command.
#include <string_view>

namespace bridge_page {

// The window test presses on the header's own ground, on #name and on #hbtn, and expects only the
// ground to start a drag. #out changes from "running" to "reported" just before the report is
// sent.
inline constexpr std::string_view kHtml = R"HTML(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Pathlume</title><link rel="stylesheet" href="app.css"></head>
<body>
  <header class="cap" id="cap" data-drag-region="">
    <span id="name">bridge test</span><button id="hbtn" type="button">button</button>
  </header>
  <p id="out">running</p>
  <script src="app.js"></script>
</body>
</html>
)HTML";

// The 80px gap and 40px height leave bare caption ground to the right of the button. The window
// test's probe point (600, 20) relies on this and checks that the element found there is #cap.
inline constexpr std::string_view kCss =
    R"CSS(body { margin: 0; font: 14px sans-serif; background: #eef; }
.cap { display: flex; align-items: center; gap: 80px; height: 40px; padding-left: 10px; background: #ccd; }
)CSS";

// Each probe goes through call, which settles to {ok}, {err} or {pending} within its time, or to
// {threw} if invoke throws at once. The result is stored in r under a fixed key. firstCallSent is
// set before the first answer is awaited, because the window test's setup hook polls for it.
// deep(128) and deep(129) bracket the nesting limit, and depthOf counts the levels that came back.
// The tick listener is removed after the first emit, so ticks may hold only events from that emit.
inline constexpr std::string_view kScript = R"JS('use strict';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// ok / err / pending: how a call settled within the time given.
const settle = (p, ms = 5000) => Promise.race([
  p.then((v) => ({ ok: v }), (e) => ({ err: e })),
  sleep(ms).then(() => ({ pending: true })),
]);
const call = (name, args, ms) => {
  try { return settle(window.shell.invoke(name, args), ms); } catch (e) { return { threw: String(e) }; }
};

async function run() {
  const r = {};
  r.keys = Object.keys(window.shell).sort();
  r.windowKeys = Object.keys(window.shell.appWindow).sort();
  const first = call('echo', { text: 'a\u2028b </script> \u00e9', n: 1.5 });
  window.firstCallSent = true;
  r.echo = await first;
  r.echoNumber = await call('echo', 5);
  r.echoString = await call('echo', 'text');
  r.echoArray = await call('echo', [1, 2]);
  r.echoNull = await call('echo', null);
  r.echoNoArgs = await call('echo');
  r.echoBytes = await call('echo', new Uint8Array([1, 2, 3]));
  r.echoFunction = await call('echo', { f: () => 1, keep: true });
  const cyclic = {}; cyclic.self = cyclic;
  r.cyclic = await call('echo', cyclic);
  r.bigint = await call('echo', { big: 10n });
  r.numberName = await call(42, {});
  r.loneSurrogate = await call('echo', { s: '\ud800' });
  r.fail = await call('fail', {});
  r.unknown = await call('nope', {});
  r.caseName = await call('Echo', {});
  r.worker = await call('echo_worker', {});
  r.drop = await call('drop', {}, 1500);
  r.serving = [];
  for (const c of await window.shell.invoke('serving_cases', {}))
    r.serving.push(await call(c.name, {}, c.answered ? 20000 : 1500));
  const deep = (n) => { let a = 0; for (let i = 0; i < n; i++) a = [a]; return a; };
  const depthOf = (v) => { let d = 0; for (; Array.isArray(v); v = v[0]) ++d; return d; };
  const atLimit = await call('echo', deep(128));
  r.deepAtLimit = atLimit.ok ? { ok: depthOf(atLimit.ok.args) } : atLimit;
  r.deepBeyond = await call('echo', deep(129));
  // Posted past the bridge, as any script of the page could: far deeper than JSON.stringify
  // goes, and deep enough to exhaust the stack of anything that copies it recursively.
  const n = 300000;
  r.deepRaw = await settle(window.webkit.messageHandlers.pathlumeInvoke.postMessage(
      '{"name":"echo","args":' + '['.repeat(n) + ']'.repeat(n) + ',"bytes":false}')
      .catch((e) => Promise.reject(String(e && e.message))));

  const ticks = [];
  let tockSeen;
  let tockWait = new Promise((resolve) => { tockSeen = resolve; });
  const unlistenTick = await window.shell.listen('tick', (e) => ticks.push(e));
  await window.shell.listen('tock', (e) => tockSeen(e));
  r.emit = await call('emit', {});
  r.tock = await settle(tockWait, 5000);
  unlistenTick();
  tockWait = new Promise((resolve) => { tockSeen = resolve; });
  r.emitAgain = await call('emit', {});
  r.tockAgain = await settle(tockWait, 5000);
  r.ticks = ticks;
  r.tickKeys = ticks.length ? Object.keys(ticks[0].payload) : null;

  r.downloadDir = await window.shell.path.downloadDir();
  r.secure = window.isSecureContext && !!(navigator.clipboard && navigator.clipboard.writeText);
  try { eval('1'); r.eval = 'allowed'; } catch (e) { r.eval = 'blocked'; }
  const inline = document.createElement('script');
  inline.textContent = 'window.inlineRan = true;';
  document.body.appendChild(inline);
  await sleep(50);
  r.inlineScript = window.inlineRan === true ? 'ran' : 'blocked';
  try {
    const css = await fetch('app.css');
    r.css = { status: css.status, type: css.headers.get('content-type'),
              csp: css.headers.get('content-security-policy') };
    r.js = (await fetch('app.js')).headers.get('content-type');
    const missing = await fetch('missing.txt');
    r.missing = missing.status;
  } catch (e) {
    r.fetch = String(e);
  }
  // The window never leaves the page's origin: links, assignments and new windows to a
  // loopback listener of the test are refused before any request is made.
  const away = (await window.shell.invoke('nav_target', {})).url;
  const link = document.createElement('a');
  link.href = away + 'link';
  document.body.appendChild(link);
  link.click();
  try { window.open(away + 'popup'); } catch (e) {}
  try { window.location.href = away + 'assigned'; } catch (e) {}
  await sleep(300);
  r.location = window.location.href;
  document.getElementById('out').textContent = 'reported';
  await window.shell.invoke('report', r);
}
run();
)JS";

}  // namespace bridge_page
