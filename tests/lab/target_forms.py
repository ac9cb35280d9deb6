#!/usr/bin/env python3
"""Typed targets in an ambiguous IPv4 number form, or holding a control character, sent to
every command that takes a target: each call fails with the refusal and not one packet leaves
the desk namespace, although a default route would carry the resolver's (or iperf3's) reading
of the text off the lab link. A plain quad and a host name still go out and answer as
before."""
import json
import os
import subprocess
import sys

BUILD = os.environ["PATHLUME_BUILD"]
SOURCE = os.environ["PATHLUME_SOURCE"]
CALL = os.path.join(BUILD, "pathlume-call")
TABLE = "pathlume_forms"
NAS = "10.231.7.2"

failures = []


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def sent():
    got = json.loads(run("nft", "-j", "list", "counter", "ip", TABLE, "sent"))
    return next(o["counter"]["packets"] for o in got["nftables"] if "counter" in o)


def call(name, args):
    done = subprocess.run([CALL, name, json.dumps(args)], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout.strip()


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


forms = json.load(open(os.path.join(SOURCE, "tests/fixtures/targets/forms.json")))
refused = [(c["text"], forms["refusal"].replace("{}", c["text"]))
           for c in forms["cases"] if c["refused"]]
refused += [(c["text"], forms["control_refusal"].replace("{}", c["shown"]))
            for c in forms["control_cases"]]
commands = {
    "check_target": lambda t: {"target": t},
    "adapter_for": lambda t: {"target": t},
    "probe": lambda t: {"target": t, "seconds": 2, "bidir": False, "allowUdp": False},
    "probe_one": lambda t: {"target": t, "method": "forward", "seconds": 2},
}

if run("ip", "netns", "identify").strip() != "desk":
    sys.exit("not inside the lab's desk namespace")
# Every reading of a text gets a way out, so a refusal that came too late would show.
subprocess.run(["ip", "route", "add", "default", "via", NAS], check=True)
run("nft", "add", "table", "ip", TABLE)
run("nft", "add", "counter", "ip", TABLE, "sent")
run("nft", "add", "chain", "ip", TABLE, "out", "{ type filter hook output priority 0; }")
run("nft", "add", "rule", "ip", TABLE, "out", "oifname", "!=", "lo", "counter", "name", "sent")
try:
    for text, refusal in refused:
        for name, args in commands.items():
            run("nft", "reset", "counter", "ip", TABLE, "sent")
            code, out = call(name, args(text))
            what = f"{name} {text!r}"
            check(what + " exit", code, 1)
            check(what + " text", out, json.dumps(refusal))
            check(what + " packets sent", sent(), 0)

    for text in (NAS, "nas.lab"):
        run("nft", "reset", "counter", "ip", TABLE, "sent")
        code, out = call("check_target", {"target": text})
        check(f"check_target {text!r} exit", code, 0)
        answer = json.loads(out) if code == 0 else {}
        check(f"check_target {text!r} ip", answer.get("ip"), text)
        check(f"check_target {text!r} iperf_open", answer.get("iperf_open"), text == NAS)
        if sent() == 0:
            failures.append(f"check_target {text!r} sent nothing: the counter does not count")
finally:
    subprocess.run(["nft", "delete", "table", "ip", TABLE])
    subprocess.run(["ip", "route", "del", "default", "via", NAS])

for f in failures:
    print(f)
print(f"{len(refused)} forms x {len(commands)} commands; {len(failures)} failures")
sys.exit(1 if failures else 0)
