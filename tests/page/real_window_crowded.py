#!/usr/bin/python3
"""real_window_crowded.py --build DIR --artefacts DIR: the crowded states in the real window.

Runs the real program inside the lab under a private Xvfb (with_xvfb.sh), crowds its page
the way a person's machine can (the note of a missing iperf3, a blocked listener, twelve
more units of which ten answer, a long host name with its model and instance, a pass that
failed, a unit without a listener) and checks, in the window's own web engine and faces, at 1180 and 900 px, that no
caption figure is cut, that nothing lies under "Save report" and that every status text can
be read in full: the same checks as the page tests (crowd_faults.js). A screenshot of each
state and width is kept. The page is reached through the engine's remote inspector; the
window is resized through the X server, as a window manager would.
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from harness import Desktop, Program, netns_name, wait_until  # noqa: E402

PROBLEM = ("iperf3 was not found next to the application. Reinstall, or place iperf3 in the "
           "program folder.")
# No host answers at these lab addresses: a probe of the first fails, the second shows no
# listener.
SILENT_IP, CLOSED_IP = "10.231.7.99", "10.231.7.98"
LONG_UNIT = {"ip": SILENT_IP, "hostname": "archive-cabinet-basement-rack-02-primary-storage",
             "model": "VX-4200 Pro 8-bay", "instance": "Vexa Archive Manager (basement rack)",
             "via": ["10.231.7.1"], "iperf_open": True, "source": "vexa+iperf3"}
CLOSED_UNIT = {"ip": CLOSED_IP, "hostname": "closet-nas", "model": "VX-1100", "via": ["10.231.7.1"],
               "instance": None, "iperf_open": False, "source": "vexa"}
TWELVE = [{"ip": f"10.231.7.{i + 10}", "hostname": f"shelf-{i}", "model": "VX-2100", "via": ["10.231.7.1"],
           "instance": None, "iperf_open": i < 10, "source": "vexa+iperf3"} for i in range(12)]
PASS_TIMEOUT = 120   # three client runs against a silent address, each until iperf3 gives up
WIDTHS = (1180, 900)
HEIGHT = 820


class Xlib:
    """Just enough of libX11 to resize a top-level window, as a window manager would."""

    def __init__(self):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.lib.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open the X display")

    def resize(self, window, width, height):
        self.lib.XResizeWindow(self.dpy, window, width, height)
        self.lib.XFlush(self.dpy)

    def close(self):
        self.lib.XCloseDisplay(self.dpy)


def window_id():
    out = subprocess.run(["xwininfo", "-name", "Pathlume"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Window id:" in line:
            return int(line.split("Window id:")[1].split()[0], 16)
    return None


def pick_unit(ip):
    """A click on the unit's row, as a person selects it."""
    return f"document.querySelector('#units .urow[data-ip=\"{ip}\"]').click();"


def crowd(prog, extra):
    """The crowded page: the caption note, thirteen units of which eleven answer, and
    `extra` (a script run last, for the state's own selection)."""
    units = json.dumps([LONG_UNIT, CLOSED_UNIT] + TWELVE)
    # The units that discovery found stay in the merge, so they are not counted as missed.
    prog.use(f"""((ui) => {{
      ui.showHealth({{ iperf3: null, iperf3_version: null, problem: {json.dumps(PROBLEM)} }});
      const added = {units};
      const ips = new Set(added.map((u) => u.ip));
      ui.reconcile([...Array.from(ui.state.units.values(), (e) => e.row).filter((r) => !ips.has(r.ip)), ...added]);
      // The lab's listener answers from outside; a blocked one has the longer caption word.
      // The next poll puts the real state back.
      document.getElementById('cap-listener-v').innerHTML = '<b>5201</b> blocked';
      document.getElementById('sl-listener').textContent = 'listener 5201 blocked from outside';
      {extra}
      return true;
    }})""")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--artefacts", required=True)
    args = ap.parse_args()
    if netns_name() != "desk":
        print("real_window_crowded: not inside the lab's desk namespace", file=sys.stderr)
        return 1
    os.makedirs(args.artefacts, exist_ok=True)
    with open(os.path.join(HERE, "crowd_faults.js")) as f:
        faults_src = f.read()

    states = [
        ("failed-pass", pick_unit(SILENT_IP),
         lambda p: (p.text("sl-act") or "").startswith(f"Measuring {SILENT_IP} failed: ")),
        ("no-listener", pick_unit(CLOSED_IP),
         lambda p: p.text("sl-act") == f"{CLOSED_IP} has no iperf3 listener. Start it on the NAS, or pick another unit."),
    ]
    failures = []
    desktop = Desktop()
    prog = Program(args.build, desktop, args.artefacts, "real-window-crowded")
    x = Xlib()
    try:
        win = wait_until(window_id, 30, 0.2)
        if not win:
            print("real_window_crowded: the window never showed", file=sys.stderr)
            return 1
        # The listener poll has answered once the caption no longer says "starting".
        wait_until(lambda: prog.text("cap-listener-v") not in (None, "starting"), 30, 0.2)
        for name, extra, settled in states:
            crowd(prog, extra)
            if not wait_until(lambda: settled(prog), PASS_TIMEOUT, 0.5):
                failures.append(f"{name}: the status line never read as expected: {prog.text('sl-act')!r}")
                continue
            for width in WIDTHS:
                x.resize(win, width, HEIGHT)
                if not wait_until(lambda: prog.eval("innerWidth") == width, 20, 0.1):
                    failures.append(f"{name}: the window never took {width} px")
                    continue
                # The same state again, in case a loop wrote over it meanwhile, then a frame.
                crowd(prog, "")
                prog.eval("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))", 5)
                seen = prog.eval(f"({faults_src})()")
                tag = f"{name} at {width} px"
                print(f"{tag}: standing {seen['standing']}, faults {seen['faults']}", flush=True)
                failures += [f"{tag}: {f}" for f in seen["faults"]]
                if width <= 900 and seen["standing"]:
                    failures.append(f"{tag}: caption figures at 900 px")
                shot = os.path.join(args.artefacts, f"real-window-crowded-{name}-{width}.png")
                subprocess.run(["import", "-window", str(win), shot], check=False)
                print(f"screenshot: {shot}", flush=True)
            x.resize(win, WIDTHS[0], HEIGHT)
    finally:
        x.close()
        prog.stop()
        desktop.cleanup()
    for f in failures:
        print(f"FAIL: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
