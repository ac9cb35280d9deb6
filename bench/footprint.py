#!/usr/bin/python3
"""footprint.py --build DIR [--window S] [--warmup S] [--passes N] [--variant NAME=ARGS]...
             [--no-animation | --smooth-motion] [--soak S [--soak-every S] [--soak-unselected]]
             [--soak-table CSV]

The real program inside the lab's desk namespace, under a private Xvfb (run through
bench/footprint.sh), with the lab's unit selected and every page loop running. For each
variant of the web engine's settings: after the warm-up (the first pass done, then
--warmup seconds), the CPU time of the program and all its processes over --window seconds
as a share of one core, and their total proportional set size (PSS, from smaps_rollup).
The first variant then runs on until --passes passes are done and prints the PSS growth.

PSS divides a library's pages among every process on the machine that maps them, so
other programs of the same engine running meanwhile lower it (and USS, which counts pages
no other process maps); anonymous memory is the part that the engine's settings move and
that no other process changes.

The figures are split by kind: the program itself, the web engine's processes (web and
network process) and the iperf3 processes it starts (its listener and the client runs of
the measurement loop, counted when the program reaps them). The link is shaped to
--rate Mbit/s each way, so the runs do not load the machine as an unshaped veth would.

--soak S runs the program alone with the unit selected for S seconds instead, and samples
the resident memory of each process (program, web process, network process, listener)
every --soak-every seconds into soak.csv in the artefacts folder, with a table of the
first sample, every quarter hour and the last at the end.
"""
import argparse
import os
import re
import shlex
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

NAS_IP = "10.231.7.2"
ROW = f'#units .urow[data-ip="{NAS_IP}"]'
TICK = os.sysconf("SC_CLK_TCK")
VARIANTS = [
    ("program", ""),                      # the settings the program ships with
    ("engine-defaults", "--engine-defaults"),
]


def stat_fields(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def descendants(root):
    """{pid: name} of root and every process below it."""
    parent, name = {}, {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = stat_fields(int(entry))
            if st and st[0] != "Z":
                parent[int(entry)] = int(st[1])
                argv = harness.read_cmdline(int(entry)) or ["?"]
                name[int(entry)] = os.path.basename(argv[0])
    out = {}
    for pid in parent:
        p = pid
        while p in parent and p != root:
            p = parent[p]
        if p == root and pid in name:
            out[pid] = name[pid]
    if root in name:
        out[root] = name[root]
    return out


def kind(pid, name, root):
    if pid == root:
        return "program"
    if name.startswith("WebKit"):
        return "engine"
    if name.startswith("iperf3"):
        return "iperf3"
    return "other"


def cpu_sample(root):
    """CPU seconds by kind. A process's own time, and the time of its children that it has
    reaped; the program's reaped children are its iperf3 runs."""
    out = {"program": 0.0, "engine": 0.0, "iperf3": 0.0, "other": 0.0}
    for pid, name in descendants(root).items():
        st = stat_fields(pid)
        if not st:
            continue
        own = (int(st[11]) + int(st[12])) / TICK
        reaped = (int(st[13]) + int(st[14])) / TICK
        k = kind(pid, name, root)
        out[k] += own
        out["iperf3" if pid == root else k] += reaped
    return out


def pss_sample(root):
    """PSS and USS (private memory) in MiB by kind. PSS shares a library's pages among
    every process on the machine that maps them, so other programs of the same engine
    lower it; USS does not move with them."""
    out = {"program": 0.0, "engine": 0.0, "iperf3": 0.0, "other": 0.0}
    uss, anon = dict(out), dict(out)
    for pid, name in descendants(root).items():
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                text = f.read()
        except OSError:
            continue
        m = re.search(r"^Pss:\s+(\d+) kB", text, re.M)
        if not m:
            continue
        k = kind(pid, name, root)
        out[k] += int(m.group(1)) / 1024
        uss[k] += sum(int(v) for v in re.findall(r"^Private_(?:Clean|Dirty):\s+(\d+) kB", text, re.M)) / 1024
        m = re.search(r"^Anonymous:\s+(\d+) kB", text, re.M)
        anon[k] += int(m.group(1)) / 1024 if m else 0
    out["uss"] = uss["program"] + uss["engine"]
    out["anon"] = anon["program"] + anon["engine"]
    return out


class PassCounter:
    """Counts the measurement loop's passes by the forward client runs the program starts
    (a pass begins with one), polled from /proc, so the page is not touched."""

    def __init__(self, prog):
        self.prog, self.seen, self.passes = prog, set(), 0

    def poll(self):
        """Answers the client runs going now."""
        clients = self.prog.clients()
        for pid, argv in clients.items():
            if pid not in self.seen:
                self.seen.add(pid)
                if not any(a in argv for a in ("-R", "--bidir", "-u")):
                    self.passes += 1
        return clients


def watch(prog, counter, seconds):
    """Waits, counting passes; answers the CPU seconds by kind spent while a client run was
    going ("pass") and while none was ("rest"), with the wall time of each."""
    spent = {"pass": [{}, 0.0], "rest": [{}, 0.0]}
    end = time.monotonic() + seconds
    last, last_t, busy = cpu_sample(prog.pid), time.monotonic(), False
    while True:
        now = time.monotonic()
        busy = bool(counter.poll()) or busy
        prog.reap()
        if now - last_t >= 0.5 or now >= end:
            cur = cpu_sample(prog.pid)
            slot = spent["pass" if busy else "rest"]
            for k in cur:
                slot[0][k] = slot[0].get(k, 0.0) + cur[k] - last[k]
            slot[1] += now - last_t
            last, last_t, busy = cur, now, False
        if now >= end:
            return spent
        time.sleep(0.05)


def share_of(spent, phase):
    cpu, wall = spent[phase]
    return {k: 100 * v / wall for k, v in cpu.items()} if wall > 0 else None


def fmt(d):
    return ", ".join(f"{k} {v:.1f}" for k, v in d.items() if k not in ("other", "uss", "anon") or (k == "other" and v))


def run_variant(args, name, extra, desktop, with_passes):
    # Leading NAME=VALUE words are the engine's own environment switches, for comparison.
    words = shlex.split(extra)
    env = dict(w.split("=", 1) for w in words if re.match(r"^[A-Z_][A-Z0-9_]*=", w))
    argv = [os.path.join(args.build, "bench_footprint_app")] + [w for w in words if w.split("=", 1)[0] not in env]
    prog = harness.Program(args.build, desktop, args.artefacts, f"footprint-{name}", argv, env)
    counter = PassCounter(prog)
    try:
        # Idle: the listener poll, the discovery loop and the roster redraw, nothing selected.
        prog.page.close()
        time.sleep(args.warmup)
        idle = share_of(watch(prog, counter, args.idle_window), "rest")
        pss_idle = pss_sample(prog.pid)
        print(f"[{name}] idle, no unit selected, {args.idle_window:.0f} s: CPU % of one core: {fmt(idle)}; "
              f"program and engine {idle['program'] + idle['engine']:.2f} %; PSS of program and engine "
              f"{pss_idle['program'] + pss_idle['engine']:.0f} MiB, USS {pss_idle['uss']:.0f} MiB, "
              f"anonymous {pss_idle['anon']:.0f} MiB", flush=True)
        prog.page = harness.Page(prog.port, timeout=60).connect()
        has_roster = prog.eval("!!document.getElementById('units')")
        row = has_roster and harness.wait_until(lambda: prog.eval(f"!!document.querySelector({ROW!r})"), 90, 0.5)
        selected = bool(row) and prog.click(ROW)
        if selected:
            # Warm-up: the first pass done, then a while of the loop's own rhythm.
            harness.wait_until(lambda: not counter.poll() and counter.passes >= 1, 180, 0.05)
        else:
            print(f"[{name}] the page shows no roster row for {NAS_IP}: measuring the page idle")
        rule = None
        if args.no_animation:
            # Attribution only: how much of the cost is the page's running animations.
            rule = "*, *::before, *::after { animation: none !important; }"
        elif args.smooth_motion:
            # Attribution only: the same keyframes moved on every frame instead of in held steps.
            rule = "*, *::before, *::after { animation-timing-function: linear !important; }"
        if rule:
            prog.eval(f"""(() => {{ const s = document.createElement('style');
                s.textContent = {rule!r}; document.head.append(s); return true; }})()""")
        # The inspector stays out of the measured time.
        prog.page.close()
        watch(prog, counter, args.warmup)
        pss0 = pss_sample(prog.pid)
        passes0 = counter.passes
        cpu0, t0 = cpu_sample(prog.pid), time.monotonic()
        phases = watch(prog, counter, args.window)
        cpu1, t1 = cpu_sample(prog.pid), time.monotonic()
        pss1 = pss_sample(prog.pid)
        share = {k: 100 * (cpu1[k] - cpu0[k]) / (t1 - t0) for k in cpu0}
        own = share["program"] + share["engine"]
        pss_own = pss1["program"] + pss1["engine"]
        for phase, what in (("pass", "while a client run goes"), ("rest", "while none goes")):
            sh = share_of(phases, phase)
            if sh:
                print(f"[{name}]   {what} ({phases[phase][1]:.0f} s): CPU % {fmt(sh)}; program and engine "
                      f"{sh['program'] + sh['engine']:.2f} %", flush=True)
        print(f"[{name}] {counter.passes - passes0} passes in {t1 - t0:.0f} s; "
              f"CPU % of one core: {fmt(share)}; program and engine {own:.2f} %, "
              f"all {sum(share.values()):.2f} %", flush=True)
        print(f"[{name}] PSS MiB: {fmt(pss1)}; program and engine {pss_own:.0f}, "
              f"all {pss1['program'] + pss1['engine'] + pss1['iperf3']:.0f}; "
              f"of program and engine: USS {pss1['uss']:.0f}, anonymous {pss1['anon']:.0f}", flush=True)
        result = {"cpu": own, "cpu_all": sum(share.values()), "pss": pss_own, "uss": pss1["uss"],
                  "anon": pss1["anon"]}
        if with_passes and selected:
            end = time.monotonic() + args.passes * 90
            while counter.passes < args.passes + 1 and time.monotonic() < end:
                watch(prog, counter, 2)
            # The 20th pass has ended when the next one has begun; let its run end.
            harness.wait_until(lambda: not prog.clients(), 30, 0.05)
            pss2 = pss_sample(prog.pid)
            grown = (pss2["program"] + pss2["engine"]) - (pss0["program"] + pss0["engine"])
            print(f"[{name}] after {counter.passes - 1} passes: PSS MiB {fmt(pss2)}; program and "
                  f"engine grew {grown:+.1f} MiB since the warm-up "
                  f"({100 * grown / max(1, pss0['program'] + pss0['engine']):+.1f} %), "
                  f"USS {pss2['uss'] - pss0['uss']:+.1f} MiB, anonymous {pss2['anon'] - pss0['anon']:+.1f} MiB",
                  flush=True)
            result["growth"] = grown
        return result
    finally:
        prog.stop()


def rss_by_role(root):
    """{role: (resident MiB, anonymous resident MiB)} for the program, the engine's web and
    network processes and the listener; client runs come and go and are left out."""
    out = {}
    for pid, name in descendants(root).items():
        argv = harness.read_cmdline(pid) or []
        if pid == root:
            role = "program"
        elif name.startswith("WebKitWebProcess"):
            role = "web"
        elif name.startswith("WebKitNetworkProcess"):
            role = "network"
        elif name.startswith("iperf3") and "-s" in argv:
            role = "listener"
        else:
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                text = f.read()
        except OSError:
            continue
        rss = re.search(r"^VmRSS:\s+(\d+) kB", text, re.M)
        anon = re.search(r"^RssAnon:\s+(\d+) kB", text, re.M)
        if rss:
            old = out.get(role, (0.0, 0.0))
            out[role] = (old[0] + int(rss.group(1)) / 1024, old[1] + (int(anon.group(1)) / 1024 if anon else 0))
    return out


SOAK_ROLES = ("program", "web", "network", "listener")
PAGE_COUNTS = """(() => ({ nodes: document.getElementsByTagName('*').length,
    rows: document.querySelectorAll('#units .urow').length }))()"""


def soak_table(path):
    """Prints the samples of a soak's CSV at its start, every quarter hour and its end, and
    the growth per hour over each half, to tell a level from a steady climb."""
    import csv
    with open(path) as f:
        rows = [{k: float(v) for k, v in r.items()} for r in csv.DictReader(f)]
    if not rows:
        return
    print("soak table (MiB resident, anonymous in brackets):")
    print(f"{'min':>6} {'passes':>6} " + " ".join(f"{r:>16}" for r in SOAK_ROLES))
    next_mark = 0.0
    for r in rows:
        if r["minutes"] >= next_mark - 0.5 or r is rows[-1]:
            next_mark = (round(r["minutes"] / 15) + 1) * 15
            print(f"{r['minutes']:6.1f} {int(r['passes']):6d} " + " ".join(
                f"{r[role + '_rss_mib']:8.1f} ({r[role + '_anon_mib']:5.1f})" for role in SOAK_ROLES))
    if len(rows) >= 4:
        mid = rows[len(rows) // 2]
        for label, a, b in (("first half", rows[0], mid), ("second half", mid, rows[-1])):
            hours = max(1e-9, (b["minutes"] - a["minutes"]) / 60)
            print(f"soak {label}: " + ", ".join(
                f"{role} {(b[role + '_rss_mib'] - a[role + '_rss_mib']) / hours:+.1f}" for role in SOAK_ROLES)
                + " MiB/h resident")


def run_soak(args, desktop):
    prog = harness.Program(args.build, desktop, args.artefacts, "soak",
                           [os.path.join(args.build, "bench_footprint_app")])
    counter = PassCounter(prog)
    path = os.path.join(args.artefacts, "soak.csv")
    try:
        row = harness.wait_until(lambda: prog.eval(f"!!document.querySelector({ROW!r})"), 90, 0.5)
        if args.soak_unselected:
            pass
        elif not (row and prog.click(ROW)):
            print(f"soak: the page shows no roster row for {NAS_IP}")
            return 1
        elif not harness.wait_until(lambda: not counter.poll() and counter.passes >= 1, 180, 0.05):
            print("soak: no pass ended within 180 s (is iperf3 in the build's bin/?)")
            return 1
        before = prog.eval(PAGE_COUNTS)
        # The inspector holds memory of its own in the web process; it stays away meanwhile.
        prog.page.close()
        t0 = time.monotonic()
        with open(path, "w") as out:
            out.write("minutes,passes," + ",".join(f"{r}_rss_mib,{r}_anon_mib" for r in SOAK_ROLES) + "\n")
            while True:
                elapsed = time.monotonic() - t0
                got = rss_by_role(prog.pid)
                out.write(f"{elapsed / 60:.1f},{counter.passes}," + ",".join(
                    f"{got.get(r, (0, 0))[0]:.1f},{got.get(r, (0, 0))[1]:.1f}" for r in SOAK_ROLES) + "\n")
                out.flush()
                print(f"soak {elapsed / 60:6.1f} min, {counter.passes} passes: " + ", ".join(
                    f"{r} {got.get(r, (0, 0))[0]:.1f}" for r in SOAK_ROLES) + " MiB resident", flush=True)
                if elapsed >= args.soak or prog.has_exited():
                    break
                watch(prog, counter, min(args.soak_every, args.soak - elapsed + 0.01))
        prog.page = harness.Page(prog.port, timeout=60).connect()
        after = prog.eval(PAGE_COUNTS)
        print(f"soak: page elements {before['nodes']} -> {after['nodes']}, "
              f"roster rows {before['rows']} -> {after['rows']}")
        soak_table(path)
        print(f"soak: samples in {path}")
        return 0
    finally:
        prog.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--artefacts", default=None)
    ap.add_argument("--window", type=float, default=120)
    ap.add_argument("--warmup", type=float, default=20)
    ap.add_argument("--idle-window", type=float, default=60)
    ap.add_argument("--passes", type=int, default=20)
    ap.add_argument("--rate", type=int, default=200)
    ap.add_argument("--no-animation", action="store_true",
                    help="stop the page's CSS animations first, to attribute their cost")
    ap.add_argument("--smooth-motion", action="store_true",
                    help="move the page's animations on every frame instead of in steps, to attribute the steps' effect")
    ap.add_argument("--variant", action="append", default=[],
                    help="NAME=ARGS for bench_footprint_app; replaces the default pair")
    ap.add_argument("--soak", type=float, default=0,
                    help="seconds to run with the unit selected, sampling each process's memory")
    ap.add_argument("--soak-every", type=float, default=60)
    ap.add_argument("--soak-unselected", action="store_true",
                    help="soak with nothing selected: discovery, listener poll and roster redraw only")
    ap.add_argument("--soak-table", metavar="CSV", help="print the table of an earlier soak's samples")
    args = ap.parse_args()
    if args.soak_table:
        soak_table(args.soak_table)
        return 0
    if not args.build:
        ap.error("--build is needed")
    args.build = os.path.abspath(args.build)
    args.artefacts = os.path.abspath(args.artefacts or os.path.join(args.build, "artefacts", "footprint"))
    os.makedirs(args.artefacts, exist_ok=True)
    if harness.netns_name() != "desk":
        print("footprint: run inside the lab's desk namespace (bench/footprint.sh)")
        return 1
    variants = [tuple(v.split("=", 1)) if "=" in v else (v, "") for v in args.variant] or VARIANTS
    harness.shape(args.rate, args.rate)
    if args.soak > 0:
        desktop = harness.Desktop()
        try:
            return run_soak(args, desktop)
        finally:
            desktop.cleanup()
            harness.unshape()
    results = {}
    try:
        for i, (name, extra) in enumerate(variants):
            desktop = harness.Desktop()
            try:
                results[name] = run_variant(args, name, extra, desktop, with_passes=(i == 0 and args.passes > 0))
            finally:
                desktop.cleanup()
    finally:
        harness.unshape()
    if len(results) > 1:
        base_name = variants[0][0]
        base = results[base_name]
        for name, r in results.items():
            if name == base_name:
                continue
            print(f"ratio {base_name} / {name}: CPU {base['cpu'] / max(r['cpu'], 1e-9):.2f}, "
                  f"PSS {base['pss'] / max(r['pss'], 1e-9):.2f}, USS {base['uss'] / max(r['uss'], 1e-9):.2f}, "
                  f"anonymous {base['anon'] / max(r['anon'], 1e-9):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
