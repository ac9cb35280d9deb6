#!/usr/bin/python3
"""real_window_motion.py --build DIR --artefacts DIR: in the real window's engine, the page's
motion lets go of the animations it has aligned once they are over. A pass starts and ends
a few breathing LEDs; here 20 LEDs breathe and stop 100 times, through the page's own style
and motion alignment, and a full collection of the script heap (the inspector's heap
snapshot) then finds no more animations alive than are running.
"""
import argparse
import collections
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Checks, Desktop, Program, wait_until  # noqa: E402

LEDS = 20
ROUNDS = 100
SLACK = 20    # the page's own LEDs and spinners, running or not yet collected


def live_objects(prog):
    """{class name: count} of the script heap after a full collection."""
    data = json.loads(prog.page._call("Heap.snapshot", {}, 120)["snapshotData"])
    names, nodes = data["nodeClassNames"], data["nodes"]
    # Each node is id, size, class name index, flags.
    return collections.Counter(names[nodes[i + 2]] for i in range(0, len(nodes), 4))


TOGGLE = """(async () => {
  const host = document.createElement('div');
  document.body.append(host);
  const leds = Array.from({ length: %d }, () => host.appendChild(Object.assign(document.createElement('span'), { className: 'led' })));
  for (let r = 0; r < %d; r++) {
    for (const led of leds) led.dataset.led = 'wait';
    await new Promise((done) => setTimeout(done, 60));
    for (const led of leds) led.dataset.led = 'up';
    await new Promise((done) => setTimeout(done, 20));
  }
  host.remove();
  return document.getAnimations().length;
})()""" % (LEDS, ROUNDS)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--artefacts", required=True)
    args = ap.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)
    c = Checks()
    desktop = Desktop()
    prog = Program(args.build, desktop, args.artefacts, "real-window-motion")
    try:
        c.check(wait_until(lambda: prog.eval("document.getElementById('cap-listener-v').textContent !== 'starting'"), 30, 0.2),
                "the page has booted")
        before = live_objects(prog)["CSSAnimation"]
        running = prog.eval(TOGGLE, 300)
        after = live_objects(prog)
        print(f"real_window_motion: {LEDS * ROUNDS} animations started and ended; CSSAnimation alive "
              f"{before} -> {after['CSSAnimation']}, Promise {after['Promise']}, running {running}", flush=True)
        c.check(after["CSSAnimation"] <= before + running + LEDS + SLACK,
                f"ended animations are let go: {after['CSSAnimation']} alive, {running} running (were {before})")
    finally:
        prog.stop()
        desktop.cleanup()
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
