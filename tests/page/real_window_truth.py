#!/usr/bin/python3
"""real_window_truth.py SCENARIO --build DIR --artefacts DIR: the real program in the lab,
with its second link up (lab.sh extra up), showing that its views say only what is so.
Every press is a real pointer event; the page is read through the web engine's inspector
(the end-to-end harness of tests/e2e). Screenshots stay in the artefacts folder.

  views   the empty view's listener sentence goes when the listener ends; Links shows each
          of lan1's three addresses; "This computer" has one card per adapter
  loop    a step of a pass in flight named by its unit while another unit is
          selected; a unit without a listener stops the spinner, also after "Run every
          probe"; a selection during its wait is measured at once; an opened finding stays
          open at the next pass (about three minutes of measuring)
  clean   a pass against this computer's own address, over loopback, finds nothing and says so
  answers Save late in a rest still shows its path 4 s later while the next pass runs; with
          the NAS's iperf3 killed the kept results read as the last measured pass; retyping
          the selected unit empties its header as its row; a typed port checks the typed
          units again, and the unit without a listener on it is named with that port
  roster  a port typed during a scan never shows a green row for a port with no listener; a
          typed unit whose link goes down loses its green LED within one pass and is
          measured again when the link returns; the header and the Links list follow the
          link; the NAS's link taken down during a pass: within seconds the header, Links and
          the typed unit follow, and the pass does not read plainly "Measured"; a host name and an address where nothing answers are not told to start
          iperf3
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import Checks, Desktop, Program, wait_until  # noqa: E402

LAB_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab", "lab.sh")
OPEN_IP = "10.231.7.2"       # the lab's unit, iperf3 listening
CLOSED_IP = "10.231.8.2"     # the second unit: found by discovery, no iperf3 at its address
TYPED_IP = "10.231.8.3"      # the second unit's other address: iperf3 only, on 5201
PASS_TIMEOUT = 150
NO_LISTENER = f"{CLOSED_IP} has no iperf3 listener. Start it on the NAS, or pick another unit."


def row(ip):
    return f'#units .urow[data-ip="{ip}"]'


def status(prog):
    return prog.eval("""({
      act: document.getElementById('sl-act').textContent,
      spin: !document.getElementById('sl-spin').hidden,
      word: document.getElementById('dx-state-v').textContent,
      who: document.getElementById('who-ip').textContent,
    })""")


def clients(prog):
    return [argv for argv in prog.clients().values()]


def wait_row(prog, ip, led):
    return wait_until(lambda: prog.eval(
        f"(() => {{ const r = document.querySelector({row(ip)!r});"
        f" return !!r && r.querySelector('.led').dataset.led === {led!r}; }})()"), 120, 0.5)


def scenario_views(c, prog):
    line = wait_until(lambda: (lambda t: t if t and t != "listener starting" else None)(prog.text("sl-listener")), 30)
    c.check(line is not None, f"the listener poll answered: {line!r}")
    reachable = line is not None and line.endswith("reachable")
    c.eq(prog.shown("em-p"), reachable, f"the empty view says the listener runs only while it is reachable ({line!r})")
    prog.screenshot("empty-view")
    # The listener ends under it: the sentence goes with it.
    listener = prog.listener()
    c.check(listener is not None, "the program runs its listener")
    if listener is not None:
        os.kill(listener, signal.SIGKILL)
        down = wait_until(lambda: (lambda t: t if t and not t.endswith("reachable") else None)(prog.text("sl-listener")), 15)
        c.check(down is not None, f"the listener poll sees it gone: {down!r}")
        c.eq(prog.shown("em-p"), False, "the empty view no longer says the listener runs")
        prog.screenshot("empty-view-listener-gone")

    addrs = wait_until(lambda: (lambda a: a if len(a) == 4 else None)(prog.eval(
        "[...document.querySelectorAll('#links .nrow')].map((r) => r.querySelector('.n-name').textContent + ' '"
        " + r.querySelector('.n-addr').textContent)")), 30)
    c.eq(addrs, ["lan0 10.231.7.1", "lan1 10.231.8.1", "lan1 10.231.9.1", "lan1 10.231.10.0"],
         "Links shows each link with its own address")
    c.check(prog.click("#btn-here"), "This computer can be pressed")
    pane = wait_until(lambda: prog.eval("""(() => {
      const pane = document.getElementById('here-pane');
      if (!pane || pane.hidden) return null;
      return {
        chip: pane.querySelector('.who .chip').textContent,
        cards: [...pane.querySelectorAll('.hp-nic')].map((card) => [card.querySelector('.hp-name').textContent,
          ...[...card.querySelectorAll('.hp-row')].filter((r) => r.querySelector('.hp-k').textContent === 'address')
            .map((r) => r.querySelector('.hp-v').textContent)]),
      };
    })()"""), 10)
    c.eq(pane, {"chip": "2 adapters", "cards": [["lan0", "10.231.7.1/24"],
                                                 ["lan1", "10.231.8.1/25", "10.231.9.1/30", "10.231.10.0/31"]]},
         "the pane has one card per adapter, with an address row per link")
    prog.screenshot("here-pane")


def wait_pass_end(prog):
    return wait_until(lambda: (lambda w: w if w in ("resting", "measurement failed") else None)(
        prog.text("dx-state-v")), PASS_TIMEOUT, 0.25)


def kind(title):
    """A finding's kind as the page keys it: its title without its figures."""
    return re.sub(r"[0-9]+(?:\.[0-9]+)?", "#", title)


def findings(prog):
    return prog.eval("[...document.querySelectorAll('#findings .frow')].map((r) =>"
                     " [r.querySelector('.f-title').textContent, r.open])")


def scenario_loop(c, prog):
    c.check(wait_row(prog, OPEN_IP, "up") is not None, "the lab's unit is on the roster with a listener")
    c.check(wait_row(prog, CLOSED_IP, "warn") is not None, "the second unit is on the roster without one")

    # A first pass at 200 Mbit/s each way, so that the next one can be caught in flight.
    harness.shape(200, 200)
    c.check(prog.click(row(OPEN_IP)), "the lab's unit can be pressed")
    c.eq(wait_pass_end(prog), "resting", "the first pass completed")
    prog.screenshot("first-pass")

    # The next pass: select the unit without a listener while it runs.
    step = wait_until(lambda: (lambda s: s if s["act"].startswith(f"Measuring {OPEN_IP} — ") else None)(status(prog)), 30, 0.1)
    c.check(step is not None, f"a step of the next pass is shown: {step}")
    c.check(prog.click(row(CLOSED_IP)), "the second unit can be pressed during the pass")
    seen = wait_until(lambda: (lambda s: s if s["who"] == CLOSED_IP and clients(prog) else None)(status(prog)), 5, 0.1)
    c.check(seen is not None and seen["act"].startswith(f"Measuring {OPEN_IP}") and seen["spin"],
            f"while the old pass runs, the line names its unit and the spinner turns: {seen}")
    c.eq(seen and seen["word"], "waiting for the current pass", "the new unit's view claims no measurement")
    later = wait_until(lambda: (lambda s: s if s["act"].startswith(f"Measuring {OPEN_IP} — ") and s["act"] != step["act"]
                                and s["who"] == CLOSED_IP else None)(status(prog)), 30, 0.1)
    c.check(later is not None, f"a later step still names the unit being measured: {later}")
    prog.screenshot("pass-in-flight")

    none = wait_until(lambda: (lambda s: s if s["word"] == "no listener on that unit" else None)(status(prog)), PASS_TIMEOUT, 0.25)
    c.check(none is not None and none["act"] == NO_LISTENER and not none["spin"],
            f"the dropped pass leaves the no-listener text and no spinner: {none}")
    time.sleep(3)
    c.check(not status(prog)["spin"] and not clients(prog), "nothing runs and nothing spins")
    prog.screenshot("dropped-pass-no-listener")

    c.check(prog.click("#btn-all"), "Run every probe can be pressed")
    time.sleep(1)
    after = status(prog)
    c.check(after["act"] == NO_LISTENER and not after["spin"] and not clients(prog),
            f"Run every probe on a unit without a listener claims no run: {after}")
    prog.screenshot("run-every-probe-no-listener")

    # Within the 8 s wait, the open unit: measured at once, and not as a forced pass.
    harness.shape(2000, 400)
    picked = time.monotonic()
    c.check(prog.click(row(OPEN_IP)), "the lab's unit can be pressed during the wait")
    run = wait_until(lambda: clients(prog), 10, 0.05)
    c.check(run is not None and time.monotonic() - picked < 3, f"its pass starts at once: {run}")
    c.check(bool(run) and "-t" in run[0] and run[0][run[0].index("-t") + 1] == "5",
            f"with 5 s runs: the press was for the other unit: {run}")
    prog.screenshot("selection-during-wait")

    c.eq(wait_pass_end(prog), "resting", "the shaped pass completed")
    rows = findings(prog)
    c.check(len(rows) >= 1 and rows[0][1], f"the shaped link gives findings, the first critical one open: {rows}")
    # The person closes the first and, when there is one, opens the second.
    c.check(prog.click("#findings li:nth-child(1) summary"), "a finding can be closed")
    if len(rows) >= 2:
        c.check(prog.click("#findings li:nth-child(2) summary"), "a finding can be opened")
    left = findings(prog)
    print(f"left as: {left}", flush=True)
    wait_until(lambda: prog.text("dx-state-v") == "measuring", 30, 0.1)
    c.eq(wait_pass_end(prog), "resting", "the next pass completed")
    kept = findings(prog)
    was = {kind(t): o for t, o in left}
    same = [(t, o) for t, o in kept if kind(t) in was]
    c.check(bool(same), f"the next pass found kinds of the last: {kept}")
    c.check(all(o == was[kind(t)] for t, o in same), f"each kept kind stays as it was left: {left} -> {kept}")
    prog.screenshot("findings-kept")


def scenario_clean(c, prog):
    # This computer's own address: its own listener over loopback, a link with nothing wrong.
    c.check(wait_until(lambda: (prog.text("sl-listener") or "").endswith("reachable"), 30) is not None,
            "the listener is reachable")
    prog.eval("document.getElementById('tgt-in').value = '10.231.7.1'")
    c.check(prog.click("#tgt-go"), "Go can be pressed")
    c.eq(wait_pass_end(prog), "resting", "the pass completed")
    found = findings(prog)
    c.eq(found, [], "the pass found nothing")
    c.eq(prog.text("v-empty") if prog.shown("v-empty") else None, "Nothing stood out in what was measured.",
         "a clean pass says that nothing stood out")
    prog.screenshot("clean-pass")


def header(prog):
    return prog.eval("""({
      host: document.getElementById('who-host').textContent,
      row: (document.querySelector('#units .urow.is-sel .u-host') || {}).textContent,
    })""")


def claims(prog):
    return prog.eval("""({
      n: document.getElementById('v-n').textContent,
      alt: document.getElementById('dx-alt').textContent,
      earlier: document.getElementById('run').classList.contains('is-earlier'),
      figure: document.getElementById('dx-here-now').textContent,
    })""")


def type_target(prog, typed):
    prog.eval(f"document.getElementById('tgt-in').value = {typed!r}")
    return prog.click("#tgt-go")


def scenario_answers(c, prog):
    c.check(wait_row(prog, OPEN_IP, "up") is not None, "the lab's unit is on the roster with a listener")
    c.check(prog.click(row(OPEN_IP)), "the lab's unit can be pressed")
    c.eq(wait_pass_end(prog), "resting", "the first pass completed")

    # Late in the rest: the next pass starts while the saved path is still being read.
    late = wait_until(lambda: prog.text("sl-duty") in ("next run in 2s", "next run in 1s"), 15, 0.05)
    c.check(late is not None, "the rest counts down")
    c.check(prog.click("#btn-save"), "Save can be pressed")
    pressed = time.monotonic()
    saved = wait_until(lambda: (lambda t: t if t.startswith("Saved ") else None)(prog.text("sl-act")), 10, 0.05)
    c.check(saved is not None, f"the press answers with the path: {prog.text('sl-act')!r}")
    c.check(wait_until(lambda: prog.text("dx-state-v") == "measuring", 10, 0.1) is not None, "the next pass runs")
    time.sleep(max(0.0, pressed + 4 - time.monotonic()))
    c.eq(prog.text("sl-act"), saved, "4 s after the press the path still shows")
    c.eq(prog.text("dx-state-v"), "measuring", "while the next pass runs")
    path = saved[len("Saved "):] if saved else ""
    c.check(bool(path) and os.path.exists(path), f"the file is where it says: {path!r}")
    c.check(bool(path) and path in prog.eval("document.getElementById('btn-save').title"),
            "Save's tooltip keeps the last path")
    prog.screenshot("saved-during-pass")

    # The NAS's iperf3 ends after a good pass: what stays on screen is an earlier result.
    c.eq(wait_pass_end(prog), "resting", "the pass after the save completed")
    with open("/run/pathlume-lab/iperf3-nas.pid") as f:
        os.kill(int(f.read().strip()), signal.SIGKILL)
    failed = wait_until(lambda: prog.text("dx-state-v") == "measurement failed", PASS_TIMEOUT, 0.25)
    c.check(failed is not None, "a pass without the NAS's iperf3 fails")
    seen = claims(prog)
    c.check("on this run" not in seen["n"] and "last measured pass" in seen["n"] and seen["earlier"]
            and seen["alt"].startswith("last measured pass at ") and seen["figure"] != "–",
            f"the kept results read as the last measured pass: {seen}")
    prog.screenshot("failed-after-good")
    subprocess.run(["ip", "netns", "exec", "nas", "iperf3", "-s", "-p", "5201", "-D", "-I",
                    "/run/pathlume-lab/iperf3-nas.pid"], check=True)
    again = wait_until(lambda: (lambda s: s if not s["earlier"] and prog.text("dx-state-v") == "resting" else None)(
        claims(prog)), 2 * PASS_TIMEOUT, 0.25)
    c.check(again is not None and "last measured pass" not in again["n"] and again["alt"] == "",
            f"a pass that succeeds again is this run's: {again}")

    # Retyped, the selected unit's header follows its entry.
    c.check(type_target(prog, OPEN_IP), "Go can be pressed")
    emptied = wait_until(lambda: (lambda h: h if h["row"] == OPEN_IP else None)(header(prog)), 10, 0.1)
    c.check(emptied is not None and emptied["host"] == "", f"the header shows the retyped entry: {emptied}")

    # A typed unit open on 5201, then a typed port: it is checked again and claims nothing open.
    c.check(type_target(prog, TYPED_IP), "Go can be pressed")
    c.check(wait_row(prog, TYPED_IP, "up") is not None, f"{TYPED_IP} is open on 5201")
    c.check(type_target(prog, f"{OPEN_IP}:5202"), "Go can be pressed")
    c.check(wait_row(prog, TYPED_IP, "warn") is not None, f"{TYPED_IP} is checked again on 5202 and found closed")
    advice = f"{OPEN_IP} has no iperf3 listener on port 5202. Start it on the NAS, or pick another unit."
    none = wait_until(lambda: (lambda s: s if s["word"] == "no listener on that unit" else None)(status(prog)),
                      PASS_TIMEOUT, 0.25)
    c.check(none is not None and none["act"] == advice, f"the advice names the port: {none}")
    c.eq(prog.text("dx-alt"), "Not measured: no iperf3 listener on port 5202.", "the ribbon says why nothing is measured")
    prog.screenshot("typed-port")


def led_of(prog, ip):
    return prog.eval(f"(() => {{ const r = document.querySelector({row(ip)!r});"
                     f" return r ? r.querySelector('.led').dataset.led : null; }})()")


def lan0(state):
    subprocess.run(["ip", "link", "set", "lan0", state], check=True)


def nas_link(state):
    subprocess.run(["ip", "-n", "nas", "link", "set", "eth0", state], check=True)


def links_of(prog):
    return prog.eval("[...document.querySelectorAll('#links .nrow .n-name')].map((n) => n.textContent)")


def scenario_roster(c, prog):
    c.check(wait_row(prog, OPEN_IP, "up") is not None, "the lab's unit is on the roster with a listener")
    # A port typed while a scan, asked on 5201, is in flight.
    busy = wait_until(lambda: prog.eval("document.getElementById('units-cycle').classList.contains('is-busy')"), 60, 0.05)
    c.check(busy is not None, "a scan runs")
    c.check(type_target(prog, f"{OPEN_IP}:5202"), "Go can be pressed")
    seen = set()
    end = time.monotonic() + 45  # the scan in flight, and the one on 5202 after it
    while time.monotonic() < end:
        seen.add(led_of(prog, OPEN_IP))
        time.sleep(0.1)
    c.check("up" not in seen and "warn" in seen, f"no green row for 5202, where nothing listens: {sorted(map(str, seen))}")
    prog.screenshot("port-typed-during-scan")

    # Back on 5201, measured; then its link goes down.
    c.check(type_target(prog, f"{OPEN_IP}:5201"), "Go can be pressed")
    c.check(wait_row(prog, OPEN_IP, "up") is not None, "the typed unit is open on 5201")
    c.eq(wait_pass_end(prog), "resting", "a pass completed")
    c.eq(prog.text("who-ceil"), "10 Gbps negotiated", "the header names the link's speed")
    lan0("down")
    try:
        # The link's event has the typed unit checked again at once: it loses its green LED,
        # and a pass that began before the check answered fails.
        lost = wait_until(lambda: led_of(prog, OPEN_IP) != "up", 10, 0.1)
        c.check(lost is not None, f"the row lost its green LED within seconds: {led_of(prog, OPEN_IP)}")
        ended = wait_until(lambda: prog.text("dx-state-v") in ("measurement failed", "checking its port", "no answer at that address"),
                           PASS_TIMEOUT, 0.05)
        c.check(ended is not None, f"no pass is measured without the link: {prog.text('dx-state-v')!r}")
        quiet = wait_until(lambda: (lambda s: s if s["word"] == "no answer at that address" else None)(status(prog)), 30, 0.25)
        c.check(quiet is not None and "Start it on the NAS" not in quiet["act"], f"nothing answered, and it says so: {quiet}")
        gone = wait_until(lambda: prog.text("who-ceil") == "no longer a usable link", 60, 0.25)
        c.check(gone is not None, f"the header says its link went: {prog.text('who-ceil')!r}")
        links = prog.eval("[...document.querySelectorAll('#links .nrow .n-name')].map((n) => n.textContent)")
        c.check("lan0" not in links, f"the Links list has no lan0: {links}")
        prog.screenshot("typed-link-down")
    finally:
        lan0("up")
    c.check(wait_row(prog, OPEN_IP, "up") is not None, "the loop's look finds it again")
    c.eq(wait_pass_end(prog), "resting", "it is measured again")
    c.check(wait_until(lambda: prog.text("who-ceil") == "10 Gbps negotiated", 60, 0.25) is not None,
            f"the header is the link's again: {prog.text('who-ceil')!r}")

    # The NAS's link goes down during a pass: the window follows the system's word of it, not
    # the next scan or the minute's reload.
    harness.shape(200, 200)
    running = wait_until(lambda: prog.text("dx-state-v") == "measuring" and clients(prog), PASS_TIMEOUT, 0.1)
    c.check(running is not None, "a pass runs")
    nas_link("down")
    try:
        moved = wait_until(lambda: prog.text("who-ceil") == "no longer a usable link" and "lan0" not in links_of(prog), 8, 0.1)
        c.check(moved is not None, f"within seconds the header and Links follow: {prog.text('who-ceil')!r} {links_of(prog)}")
        c.check(wait_until(lambda: led_of(prog, OPEN_IP) != "up", 8, 0.1) is not None,
                f"within seconds the typed unit loses its green LED: {led_of(prog, OPEN_IP)}")
        c.check(wait_pass_end(prog) is not None, "the pass ends")
        act = status(prog)["act"]
        c.check(act != f"Measured {OPEN_IP}", f"a pass with failed methods does not read plainly measured: {act!r}")
        prog.screenshot("nas-link-down-in-pass")
    finally:
        nas_link("up")
        harness.unshape()
    back = wait_until(lambda: prog.text("who-ceil") == "10 Gbps negotiated" and "lan0" in links_of(prog), 8, 0.1)
    c.check(back is not None, f"within seconds the link is back in the header and Links: {prog.text('who-ceil')!r}")
    c.check(wait_row(prog, OPEN_IP, "up") is not None, "the typed unit is found again")
    c.check(wait_until(lambda: prog.text("dx-state-v") == "measuring", PASS_TIMEOUT, 0.1) is not None, "a pass runs again")
    c.eq(wait_pass_end(prog), "resting", "and measures")

    for typed, word in (("nas.lab", "host name, not measured"), ("10.231.7.22", "no answer at that address")):
        c.check(type_target(prog, typed), "Go can be pressed")
        said = wait_until(lambda: (lambda s: s if s["who"] == typed and s["word"] == word else None)(status(prog)), 30, 0.25)
        c.check(said is not None and "Start it on the NAS" not in said["act"], f"{typed} is not told to start iperf3: {said}")
        prog.screenshot("typed-" + typed)


SCENARIOS = {"views": scenario_views, "loop": scenario_loop, "clean": scenario_clean, "answers": scenario_answers,
             "roster": scenario_roster}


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
    os.makedirs(args.artefacts, exist_ok=True)
    subprocess.run(["bash", LAB_SH, "extra", "up"], check=True)
    c = Checks()
    desktop = Desktop()
    prog = None
    try:
        prog = Program(args.build, desktop, args.artefacts, "truth-" + args.scenario)
        SCENARIOS[args.scenario](c, prog)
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
        desktop.cleanup()
        subprocess.run(["bash", LAB_SH, "extra", "down"], check=False)
    print(f"{args.scenario}: {len(c.failures)} failed", flush=True)
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
