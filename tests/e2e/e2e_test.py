#!/usr/bin/python3
"""e2e_test.py SCENARIO --build DIR --artefacts DIR: the real program inside the lab.

The link is shaped so that this computer sends at about 2,000 Mbit/s and the NAS at about
400 Mbit/s. Every press is a real pointer event through XTest; the page is read through the
web engine's remote inspector. The exit status is the verdict; screenshots and the
program's output stay in the artefacts folder.

  measure            finds the unit, measures it, shows the asymmetry finding, saves and
                     copies the report, opens the installer download, closes during a rest
  close_during_pass  closes while a client run is in progress: the run ends with the window
  close_idle         closes before any unit is selected
  silent_then_good   the lab unit drops every packet while it is measured; selecting the
                     second link's iperf3 host then measures that one within seconds
  kill_during_hung_run, term_during_hung_run
                     SIGKILL or SIGTERM the program while its client waits on a host that
                     accepts and never answers: no iperf3 is left (run in a PID namespace of
                     its own, so an orphan would show here)
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Checks, Desktop, Program, wait_until  # noqa: E402

NAS_IP = "10.231.7.2"
GOOD_IP = "10.231.8.3"     # nas2's iperf3-only host on the second link (lab.sh extra)
SILENT_IP = "10.231.8.2"   # nas2's unit address, where a silent host takes port 5201
LAB_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab", "lab.sh")
SILENT_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab",
                             "probe_silent_server.py")
# A probe of a unit that answers nothing: the web check's 3 s, then three connects that
# iperf3 gives up after 5 s each, with the program's own work on a loaded machine.
SILENT_PROBE_BOUND = 40
DESK_MBIT, NAS_MBIT = 2000, 400
ROW = f'#units .urow[data-ip="{NAS_IP}"]'
PASS_TIMEOUT = 150      # recognition, four runs of 5 s and the program's own work, loaded
RUN_SECONDS = 5
ASYM_TITLE = re.compile(r"^Transfer is \d+\.\dx slower in one direction$")


def figure(prog, element_id):
    """A big figure as (value in Mbit/s, its text), or (None, text)."""
    t = (prog.text(element_id) or "").strip()
    m = re.match(r"^([\d.]+)\s*(Gbit/s|Mbit/s)$", t)
    if not m:
        return None, t
    v = float(m.group(1))
    return (v * 1000 if m.group(2) == "Gbit/s" else v), t


def row_info(prog):
    return prog.eval(f"""(() => {{
        const r = document.querySelector({ROW!r});
        if (!r) return null;
        const led = r.querySelector('[data-led]');
        const text = (sel) => {{ const e = r.querySelector(sel); return e ? e.textContent : null; }};
        return {{led: led ? led.getAttribute('data-led') : null, tail: text('.u-tail'), ip: text('.u-ip')}};
    }})()""")


def find_unit_and_select(c, prog):
    # The row may show before the port check has answered: wait for it to say "up".
    row = wait_until(lambda: (lambda r: r if r and r.get("led") == "up" else None)(row_info(prog)), 120, 0.5)
    row = row or row_info(prog)
    if not c.check(row is not None, "discovery put the lab's unit on the roster"):
        return False
    c.eq(row.get("ip"), NAS_IP, "the roster row shows the unit's address")
    c.eq(row.get("led"), "up", "the unit's row shows a running iperf3 listener")
    c.eq(row.get("tail"), "disc + sweep", "the unit was found by discovery and by the port sweep")
    prog.screenshot("roster")

    if not c.check(prog.click(ROW), "the unit's row can be pressed"):
        return False
    selected = wait_until(lambda: prog.eval(
        f"(() => {{ const r = document.querySelector({ROW!r});"
        " return r && r.classList.contains('is-sel') && r.getAttribute('aria-selected') === 'true'; })()"), 15)
    c.check(bool(selected), "pressing the row selects the unit")
    c.check(wait_until(lambda: prog.shown("run") and not prog.shown("empty-main"), 10) is not None,
            "the measurement view replaces the empty main area")
    c.eq(prog.text("who-ip"), NAS_IP, "the view names the selected unit")
    # The route to the unit leaves by the lab's link, whose veth end reports 10 Gbit/s.
    c.eq(wait_until(lambda: (lambda t: t if t and t != "resolving route" else None)(prog.text("who-alias")), 15),
         harness.DESK_IF, "the route leaves by the lab's adapter")
    c.eq(prog.text("dx-ceil-label"), "ceiling 10.00 Gbit/s", "the ribbon is scaled to the adapter's speed")
    return bool(selected)


def state_word(prog):
    return prog.text("dx-state-v")


def wait_for_pass(c, prog, what):
    measuring = wait_until(lambda: state_word(prog) == "measuring", 30, 0.1)
    c.check(measuring is not None, f"{what}: the state cell says measuring")
    act = prog.text("sl-act") or ""
    c.check(act.startswith(f"Measuring {NAS_IP}"), f"{what}: the status line says what runs: {act!r}")
    done = wait_until(lambda: (lambda w: w if w in ("resting", "measurement failed") else None)(state_word(prog)),
                      PASS_TIMEOUT, 0.5)
    c.eq(done, "resting", f"{what}: the pass completed")
    return done == "resting"


def ribbon_bars(prog):
    """The tallest bar above and below the baseline, in bitmap pixels, in this computer's and
    the NAS's colour."""
    return prog.eval("""(() => {
      const cv = document.getElementById('dx-canvas');
      const g = cv.getContext('2d');
      const { width: W, height: H } = cv;
      const px = g.getImageData(0, 0, W, H).data;
      const css = getComputedStyle(document.documentElement);
      const rgb = (name, dflt) => {
        const v = (css.getPropertyValue(name) || '').trim() || dflt;
        const m = v.match(/^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i);
        return m ? [1, 2, 3].map((i) => parseInt(m[i], 16)) : null;
      };
      const here = rgb('--here', '#8f8bf2'), there = rgb('--there', '#34c8bf');
      const near = (i, c) => c && px[i + 3] > 0 &&
        Math.abs(px[i] - c[0]) + Math.abs(px[i + 1] - c[1]) + Math.abs(px[i + 2] - c[2]) < 60;
      const m = Math.round(H / 2);
      let up = 0, down = 0, upCols = 0, downCols = 0;
      for (let x = 0; x < W; x++) {
        let u = 0, d = 0;
        for (let y = 0; y < m; y++) if (near((y * W + x) * 4, here)) u++;
        for (let y = m; y < H; y++) if (near((y * W + x) * 4, there)) d++;
        up = Math.max(up, u); down = Math.max(down, d);
        if (u) upCols++;
        if (d) downCols++;
      }
      return { W, H, up, down, upCols, downCols, here, there };
    })()""")


def check_result(c, prog):
    # The two big figures: what this computer sends and what the NAS sends, as shaped.
    here, here_t = figure(prog, "dx-here-now")
    there, there_t = figure(prog, "dx-there-now")
    c.check(here is not None and here_t.endswith("Gbit/s"), f"this computer's figure is in Gbit/s: {here_t!r}")
    c.check(there is not None and there_t.endswith("Mbit/s") and there <= NAS_MBIT * 1.15,
            f"the NAS's figure is held to its shaped rate: {there_t!r}")
    c.check(here is not None and there is not None and here > 2 * there,
            f"this computer sends much faster than the NAS: {here_t} against {there_t}")

    bars = ribbon_bars(prog)
    c.check(bars["up"] > 0 and bars["down"] > 0,
            f"the ribbon draws both sides' blocks: {bars}")
    c.check(bars["up"] > 2 * bars["down"], f"the upper (this computer) blocks stand taller: {bars}")
    labels = prog.eval("[...document.querySelectorAll('#dx-methods .dx-m')].map((e) => e.textContent)")
    c.check(labels[:3] == ["this pc sends", "NAS sends", "both at once"],
            f"one segment per method, labelled, in order: {labels}")

    counters = prog.eval("""[...document.querySelectorAll('#counters .cd')].map((e) => ({
        k: (e.querySelector('.cd-k') || {}).textContent, v: (e.querySelector('.cd-v') || {}).textContent,
        bad: e.classList.contains('is-bad') || !!e.querySelector('.is-bad')}))""")
    keys = [x["k"] for x in counters]
    asym = next((x for x in counters if x["k"] == "asym"), None)
    c.check(asym is not None and re.match(r"^\d+\.\d\u00d7$", asym["v"] or "") and asym["bad"],
            f"the asymmetry counter shows its ratio in the critical colour: {counters}")
    version = next((x for x in counters if x["k"] == "local iperf3"), None)
    c.check(version is not None and re.match(r"^\d+\.\d+", version["v"] or ""),
            f"the local iperf3 counter shows this computer's iperf3 version: {counters}")
    c.check("peer" not in keys, f"no counter is called peer: {keys}")

    findings = prog.eval("""[...document.querySelectorAll('#findings .frow')].map((e) => ({
        sev: e.getAttribute('data-sev'), own: e.getAttribute('data-own'), open: !!e.open,
        badge: (e.querySelector('.f-sev') || {}).textContent,
        owner: (e.querySelector('.f-own') || {}).textContent,
        title: (e.querySelector('.f-title') || {}).textContent}))""")
    first = findings[0] if findings else {}
    c.check(bool(findings), "the findings list is shown")
    c.eq((first.get("sev"), first.get("own"), first.get("badge"), first.get("owner")),
         ("critical", "desktop", "crit", "this computer"),
         "the first finding is critical and names this computer")
    c.check(bool(ASYM_TITLE.match(first.get("title") or "")), f"it is the asymmetry finding: {first}")
    c.check(first.get("open") is True, "the first, critical row is open")
    c.eq(prog.text("v-n"), f"{len(findings)} on this run", "the count of findings")
    c.check(not prog.shown("v-empty"), "the empty text is gone")
    return findings


def check_report_text(c, text, findings):
    """The link report as the program wrote it, against the shaped link."""
    c.check(text.startswith("Kelm Tracewren link report\n==========================\n\n"),
            "the report starts with its title")
    c.check(f"\nTarget    : {NAS_IP} (" in text, "the report names the unit")
    sends = [int(v) for v in re.findall(r"^  this computer -> NAS: (\d+) Mbit/s", text, re.M)]
    gets = [int(v) for v in re.findall(r"^  NAS -> this computer: (\d+) Mbit/s", text, re.M)]
    c.check(bool(sends) and bool(gets) and max(sends) > 2 * max(gets) and max(gets) <= NAS_MBIT * 1.15,
            f"the report's runs follow the shaped link: sends {sends}, receives {gets}")
    if findings:
        c.check(f"\n  [CRITICAL] {findings[0]['title']}\n  side: this computer\n" in text,
                "the report carries the finding the page shows")
    c.check("\r" not in text and text.endswith("\n"), "lines end with a line feed alone")


def save_copy_open(c, prog, desktop, findings):
    text = prog.use("(ui) => ui.state.text")
    # A rest may end between a press and its check, and the next pass then writes over
    # the status line: every text it shows is kept.
    prog.record_texts("sl-act")
    if not c.check(isinstance(text, str) and text, "the page holds the program's link report text"):
        text = None

    # Save: the file lands in the downloads folder named in user-dirs.dirs.
    c.check(prog.click("#btn-save"), "the save button can be pressed")
    files = wait_until(desktop.saved_files, 15)
    c.check(files is not None and len(files) == 1, f"one report file was saved: {files}")
    saved = None
    if files:
        name = files[0]
        report = prog.use("(ui) => ui.state.report")
        stamp = re.sub(r"\D", "", (report or {}).get("generated_local", ""))[:14] or "report"
        c.eq(name, f"pathlume_{NAS_IP}_{stamp}.txt", "the file name")
        c.check(len(stamp) == 14, f"the stamp holds fourteen digits: {stamp}")
        path = os.path.join(desktop.downloads, name)
        with open(path, "rb") as f:
            saved = f.read().decode()
        if text:
            c.check(saved == text, "the saved file is the program's link report text, byte for byte")
        check_report_text(c, saved, findings)
        c.check(prog.saw_text("sl-act", f"Saved {path}"),
                f"the status line names the written path: {prog.texts_seen('sl-act')}")

    # Copy: the clipboard needs the press to be a person's gesture.
    sentinel = harness.ClipboardSentinel("pathlume e2e: not copied")
    try:
        wait_until(lambda: harness.clipboard() == "pathlume e2e: not copied", 5)
        text = prog.use("(ui) => ui.state.text") or text  # a later pass may have replaced it
        c.check(prog.click("#btn-copy"), "the copy button can be pressed")
        copied = wait_until(lambda: (lambda t: t if t and t != "pathlume e2e: not copied" else None)(
            harness.clipboard()), 10)
        c.check(copied is not None and copied == (text or saved),
                "the clipboard holds the same link report text")
        c.check(prog.saw_text("sl-act", "Report copied"),
                f"the status line confirms the copy: {prog.texts_seen('sl-act')}")
    finally:
        sentinel.stop()

    # The installer download goes to the desktop's handler for https, never to a browser.
    c.check(prog.click("#btn-dl"), "the installer button can be pressed")
    opened = wait_until(lambda: os.path.exists(desktop.record) and open(desktop.record).read(), 15)
    c.check(bool(opened) and re.match(r"^https://\S+/Pathlume-latest\.deb\n$", opened or ""),
            f"the recording handler got the installer's https address: {opened!r}")
    c.check(prog.saw_text("sl-act", "Opened the installer download in your browser"),
            f"the status line confirms the hand-over: {prog.texts_seen('sl-act')}")


def close_and_check(c, prog, during_pass):
    listener = prog.listener()
    c.check(listener is not None, "the program's own iperf3 listener runs")
    clients = prog.clients()
    if during_pass:
        c.check(bool(clients), f"a client run is in progress: {clients}")
    else:
        c.check(not clients, f"no client run during the rest: {clients}")
    closed_at = time.monotonic()
    c.check(prog.click("#win-close"), "the close button can be pressed")
    c.check(wait_until(prog.has_exited, 30, 0.05) is not None, "the program ended after the close")
    if prog.exit_status is None:
        return
    c.eq(os.waitstatus_to_exitcode(prog.exit_status), 0, "the program's exit status")
    print(f"close took {prog.exited_at - closed_at:.2f} s", flush=True)
    # The program stops its listener itself before it ends: the listener never comes back
    # to us as an orphan, and it is gone when the program is.
    if listener:
        c.check(not harness.alive(listener), "the listener was gone when the program ended")
        c.check(listener not in prog.orphans, f"the program stopped and reaped its listener itself: {prog.orphans}")
    if during_pass:
        # A client run in progress ends with the program: nothing goes on measuring the link
        # after the window has gone.
        gone = wait_until(lambda: not any(harness.alive(p) for p in clients), 5, 0.05)
        c.check(gone is not None, f"the client run ended with the window: {clients}")
    left = wait_until(lambda: not harness.iperf3_processes(), 5, 0.2)
    c.check(left is not None, f"no iperf3 process is left: {harness.iperf3_processes()}")
    # Nothing starts a new run after the window has gone.
    time.sleep(2)
    c.check(not harness.iperf3_processes(), "no iperf3 started after the close")


def scenario_measure(c, prog, desktop):
    if not find_unit_and_select(c, prog):
        return
    if not wait_for_pass(c, prog, "first pass"):
        prog.screenshot("failed-pass")
        return
    c.eq(prog.text("sl-act"), f"Measured {NAS_IP}", "the status line after the pass")
    duty = prog.text("sl-duty") or ""
    c.check(re.match(r"^next run in [1-8]s$", duty) is not None and prog.shown("sl-duty"),
            f"the rest is counted down: {duty!r}")
    findings = check_result(c, prog)
    prog.screenshot("measured")
    save_copy_open(c, prog, desktop, findings)
    # Close during a rest: wait for the next one if this rest is nearly over.
    rest = wait_until(lambda: (lambda d: d if state_word(prog) == "resting" and d and
                               int(re.sub(r"\D", "", d) or 0) >= 3 else None)(prog.text("sl-duty")),
                      PASS_TIMEOUT, 0.25)
    c.check(rest is not None, "the loop rests between passes")
    prog.screenshot("resting")
    close_and_check(c, prog, during_pass=False)


def scenario_close_during_pass(c, prog, desktop):
    if not find_unit_and_select(c, prog):
        return
    started = wait_until(prog.clients, 60, 0.05)
    c.check(started is not None, "the pass starts a client run")
    prog.screenshot("measuring")
    close_and_check(c, prog, during_pass=True)


def scenario_close_idle(c, prog, desktop):
    # Before anything is selected: the listener is up once the page polls it.
    c.check(wait_until(prog.listener, 30) is not None, "the listener starts with the program")
    prog.screenshot("idle")
    close_and_check(c, prog, during_pass=False)


def row_of(prog, ip):
    return prog.eval(f"""(() => {{
        const r = document.querySelector('#units .urow[data-ip="{ip}"]');
        const led = r && r.querySelector('[data-led]');
        return led ? led.getAttribute('data-led') : null;
    }})()""")


def wait_row_up(c, prog, ip):
    up = wait_until(lambda: row_of(prog, ip) == "up", 120, 0.5)
    return c.check(up is not None, f"the roster shows {ip} with a running iperf3 listener")


def clients_to(prog, ip):
    return {pid: argv for pid, argv in prog.clients().items() if ip in argv}


def drop_all_into_nas(on):
    """Every packet into the lab unit dropped, in the table that the shaping cleanup removes."""
    subprocess.run(["ip", "netns", "exec", "nas", "nft", "delete", "table", "inet", "pathlume_shape"],
                   stderr=subprocess.DEVNULL)
    if on:
        subprocess.run(["ip", "netns", "exec", "nas", "nft", "-f", "-"], check=True, text=True,
                       input="table inet pathlume_shape {\n  chain input {\n"
                             "    type filter hook input priority 0; policy drop;\n  }\n}\n")


def scenario_silent_then_good(c, prog, desktop):
    if not (wait_row_up(c, prog, NAS_IP) and wait_row_up(c, prog, GOOD_IP)):
        return
    drop_all_into_nas(True)
    try:
        c.check(prog.click(f'#units .urow[data-ip="{NAS_IP}"]'), "the silent unit's row can be pressed")
        started = wait_until(lambda: clients_to(prog, NAS_IP), 30, 0.05)
        c.check(started is not None, "a client run starts against the silent unit")
        prog.screenshot("measuring-silent")
        c.check(prog.click(f'#units .urow[data-ip="{GOOD_IP}"]'), "the good unit's row can be pressed")
        pressed = time.monotonic()
        moved = wait_until(lambda: clients_to(prog, GOOD_IP), SILENT_PROBE_BOUND, 0.1)
        took = time.monotonic() - pressed
        print(f"the good unit's first run started {took:.1f} s after its selection", flush=True)
        c.check(moved is not None, f"a client run against {GOOD_IP} starts within {SILENT_PROBE_BOUND} s")
        c.check(not clients_to(prog, NAS_IP), "no client run against the silent unit goes on")
        done = wait_until(lambda: prog.text("sl-act") == f"Measured {GOOD_IP}", PASS_TIMEOUT, 0.5)
        c.check(done is not None, f"the good unit's pass completes: {prog.text('sl-act')!r}")
        prog.screenshot("measured-good")
    finally:
        drop_all_into_nas(False)


def hung_run_then(sig):
    def scenario(c, prog, desktop):
        silent = subprocess.Popen(["ip", "netns", "exec", "nas2", "/usr/bin/python3", SILENT_SERVER,
                                   "--bind", SILENT_IP, "--port", "5201",
                                   "--pidfile", os.path.join(desktop.root, "silent.pid")])
        try:
            wait_until(lambda: os.path.exists(os.path.join(desktop.root, "silent.pid")), 10)
            if not wait_row_up(c, prog, SILENT_IP):
                return
            c.check(prog.click(f'#units .urow[data-ip="{SILENT_IP}"]'), "the silent host's row can be pressed")
            hung = wait_until(lambda: clients_to(prog, SILENT_IP), 30, 0.05)
            if not c.check(hung is not None, "a client run starts against the silent host"):
                return
            time.sleep(2)  # connected, and waiting for an answer that never comes
            c.check(bool(clients_to(prog, SILENT_IP)), "the client run still waits")
            listener = prog.listener()
            os.kill(prog.pid, sig)
            c.check(wait_until(prog.has_exited, 10, 0.05) is not None, f"the program ended on signal {sig}")
            gone = wait_until(lambda: not harness.iperf3_processes(), 5, 0.05)
            c.check(gone is not None, f"no iperf3 outlived the program: {harness.iperf3_processes()}")
            prog.reap()
            ended = [p for p in list(hung) + [listener] if p]
            c.check(not any(harness.alive(p) for p in ended),
                    f"the client and the listener ended: {ended}, orphans {prog.orphans}")
        finally:
            silent.kill()
            silent.wait()
    return scenario


SCENARIOS = {"measure": scenario_measure, "close_during_pass": scenario_close_during_pass,
             "close_idle": scenario_close_idle, "silent_then_good": scenario_silent_then_good,
             "kill_during_hung_run": hung_run_then(signal.SIGKILL),
             "term_during_hung_run": hung_run_then(signal.SIGTERM)}
# Scenarios that need the second unit namespace of the lab.
NEEDS_EXTRA = {"silent_then_good", "kill_during_hung_run", "term_during_hung_run"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    ap.add_argument("--build", required=True)
    ap.add_argument("--artefacts", required=True)
    args = ap.parse_args()
    args.build, args.artefacts = os.path.abspath(args.build), os.path.abspath(args.artefacts)
    if harness.netns_name() != "desk":
        print("FAIL: the real program scans at start; run this inside the lab's desk namespace")
        return 1
    if harness.iperf3_processes():
        print(f"FAIL: iperf3 already runs in the lab's desk namespace: {harness.iperf3_processes()}")
        return 1
    os.makedirs(args.artefacts, exist_ok=True)
    c = Checks()
    desktop = Desktop()
    harness.shape(DESK_MBIT, NAS_MBIT)
    prog = None
    extra = args.scenario in NEEDS_EXTRA
    if extra:
        subprocess.run(["bash", LAB_SH, "extra", "up"], check=True)
    try:
        prog = Program(args.build, desktop, args.artefacts, args.scenario)
        SCENARIOS[args.scenario](c, prog, desktop)
    except Exception as e:  # a broken step fails the scenario with its reason
        import traceback
        traceback.print_exc()
        c.check(False, f"the scenario ran to its end ({type(e).__name__}: {e})")
        if prog:
            prog.screenshot("error")
    finally:
        if prog:
            prog.stop()
        harness.unshape()
        if extra:
            subprocess.run(["bash", LAB_SH, "extra", "down"])
        c.check(not os.path.exists(desktop.forbidden), "no browser was started")
        c.check(not harness.browser_processes(), f"no browser runs: {harness.browser_processes()}")
        desktop.cleanup()
    print(f"{args.scenario}: {len(c.failures)} failed", flush=True)
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
