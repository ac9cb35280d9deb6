#!/usr/bin/python3
"""roster.py --build DIR [--units N,...] [--ui NAME=DIR]... [--window S] [--clicks N]

The real program inside the lab's desk namespace, under a private Xvfb (run through
bench/roster.sh), with N more units in every scan answer (bench_footprint_app --units, as
that many units answering discovery would). For each page (the built-in one, or each --ui
folder) and each N: the time until the roster shows every unit; the CPU share of one core of
the web process and of the program over --window seconds with nothing selected, then with
the lab's unit selected (its measurement loop running, the link shaped to --rate Mbit/s);
and the time from a real click on a row to a frame painted with that row selected, for the
lab's unit and for --clicks more rows (units without a listener, so that no run starts).
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
import footprint  # noqa: E402

NAS_IP = footprint.NAS_IP
ROWS = "document.querySelectorAll('#units .urow').length"


def cpu_by_role(root):
    out = {"program": 0.0, "web": 0.0, "network": 0.0, "iperf3": 0.0}
    for pid, name in footprint.descendants(root).items():
        st = footprint.stat_fields(pid)
        if not st:
            continue
        own = (int(st[11]) + int(st[12])) / footprint.TICK
        reaped = (int(st[13]) + int(st[14])) / footprint.TICK
        if pid == root:
            out["program"] += own
            out["iperf3"] += reaped
        elif name.startswith("WebKitWebProcess"):
            out["web"] += own
        elif name.startswith("WebKitNetworkProcess"):
            out["network"] += own
        elif name.startswith("iperf3"):
            out["iperf3"] += own + reaped
    return out


def share(prog, seconds):
    prog.page.close()
    a, t0 = cpu_by_role(prog.pid), time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        prog.reap()
        time.sleep(0.2)
    b, t1 = cpu_by_role(prog.pid), time.monotonic()
    prog.page = harness.Page(prog.port, timeout=120).connect()
    return {k: 100 * (b[k] - a[k]) / (t1 - t0) for k in a}


# Marks the moment a frame is painted after the row of `ip` shows it is selected, by the wall
# clock, which the bench's own clock shares.
WATCH = """(() => { const list = document.getElementById('units'); window.__shown = null;
  const ip = %r;
  const seen = () => !!list.querySelector('.urow.is-sel[data-ip="' + ip + '"]');
  const obs = new MutationObserver(() => { if (seen()) { obs.disconnect();
    requestAnimationFrame(() => { window.__shown = Date.now(); }); } });
  obs.observe(list, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
  return true; })()"""


def click_to_shown(prog, selector, ip, timeout):
    prog.eval(WATCH % ip, 120)
    spot = prog.locate(selector)
    origin = prog.window_origin()
    x = origin[0] + round(spot["x"] * spot["dpr"])
    y = origin[1] + round(spot["y"] * spot["dpr"])
    pointer = os.path.join(prog.build, "e2e_pointer")
    clicked = time.time()
    import subprocess
    subprocess.run([pointer, "click", str(x), str(y)], check=True)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        shown = prog.eval("window.__shown", timeout)
        if shown:
            return shown / 1000 - clicked
        time.sleep(0.05)
    return None


def run_one(args, label, ui, n):
    desktop = harness.Desktop()
    argv = [os.path.join(args.build, "bench_footprint_app"), "--units", str(n)]
    if ui:
        argv += ["--ui", ui]
    prog = harness.Program(args.build, desktop, args.artefacts, f"roster-{label}-{n}", argv)
    prog.page.timeout = 120
    out = {"label": label, "units": n}
    try:
        t0 = time.monotonic()
        full = harness.wait_until(lambda: prog.eval(ROWS, 120) >= n + 1, 240, 0.5)
        if not full:
            out["note"] = "the roster never showed every unit"
            return out
        out["listed_s"] = time.monotonic() - t0
        time.sleep(args.settle)
        out["idle"] = share(prog, args.window)
        row = f'#units .urow[data-ip="{NAS_IP}"]'
        out["click_lab_s"] = click_to_shown(prog, row, NAS_IP, 120)
        out["selected"] = share(prog, args.window)
        clicks = []
        for i in range(args.clicks):
            ip = f"10.232.0.{i + 1}"
            clicks.append(click_to_shown(prog, f'#units .urow[data-ip="{ip}"]', ip, 120))
            time.sleep(1.5)
        out["clicks_s"] = clicks
        return out
    except Exception as e:  # a page that stops answering is a figure too
        out["note"] = f"{type(e).__name__}: {e}"
        return out
    finally:
        prog.stop()
        desktop.cleanup()


def fmt(r):
    def pct(d):
        return f"web {d['web']:5.1f} %, program {d['program']:4.1f} %, iperf3 {d['iperf3']:4.1f} %" if d else "-"

    def sec(v):
        return f"{1000 * v:.0f} ms" if isinstance(v, float) else "no answer"
    clicks = [c for c in r.get("clicks_s", []) if isinstance(c, float)]
    line = (f"[{r['label']}] {r['units']:5d} units: listed in {r.get('listed_s', float('nan')):.1f} s; "
            f"idle {pct(r.get('idle'))}; selected {pct(r.get('selected'))}; "
            f"click to shown: lab unit {sec(r.get('click_lab_s'))}")
    if clicks:
        line += f", other rows median {1000 * statistics.median(clicks):.0f} ms (max {1000 * max(clicks):.0f})"
    if "note" in r:
        line += f"; {r['note']}"
    return line


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--artefacts", default=None)
    ap.add_argument("--units", default="100,1000,2000")
    ap.add_argument("--ui", action="append", default=[], help="NAME=DIR of a page to serve; else the built-in one")
    ap.add_argument("--window", type=float, default=40)
    ap.add_argument("--settle", type=float, default=10)
    ap.add_argument("--clicks", type=int, default=4)
    ap.add_argument("--rate", type=int, default=200)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.artefacts = os.path.abspath(args.artefacts or os.path.join(args.build, "artefacts", "roster"))
    os.makedirs(args.artefacts, exist_ok=True)
    if harness.netns_name() != "desk":
        print("roster: run inside the lab's desk namespace (bench/roster.sh)")
        return 1
    pages = [tuple(v.split("=", 1)) for v in args.ui] or [("built-in", None)]
    harness.shape(args.rate, args.rate)
    try:
        for n in [int(v) for v in args.units.split(",")]:
            for label, ui in pages:
                print(fmt(run_one(args, label, ui and os.path.abspath(ui), n)), flush=True)
    finally:
        harness.unshape()
    return 0


if __name__ == "__main__":
    sys.exit(main())
