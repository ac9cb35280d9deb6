#!/usr/bin/env python3
"""A fake unit for the lab: answers the 16-byte discovery query on UDP 8097.

Each query from a sender that is not one of this namespace's own addresses is answered with
the configured datagrams, in order, by unicast to the sender or by broadcast.
"""
import argparse
import os
import socket
import sys
import time

SIGNATURE = bytes.fromhex("000000000000436c")
HEADER = bytes.fromhex("5658000100000000")  # eight bytes that are not the signature


_local = {}


def is_local(host):
    """Whether `host` is one of this namespace's own addresses (our own broadcasts)."""
    if host not in _local:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind((host, 0))
            _local[host] = True
        except OSError:
            _local[host] = False
        finally:
            probe.close()
    return _local[host]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dev", default="eth0", help="interface the unit lives on")
    p.add_argument("--hex", action="append", default=[],
                   help="a whole reply datagram in hex (repeatable, sent in order)")
    p.add_argument("--text", action="append", default=[],
                   help="runs of text, each NUL-separated, after the eight header bytes")
    p.add_argument("--unicast-text", action="append", default=[],
                   help="like --text, sent by unicast to the sender after the other replies")
    p.add_argument("--broadcast", default="none",
                   help="none (unicast to the sender), limited, or a directed broadcast address")
    p.add_argument("--delay", type=float, default=0.0, help="seconds before answering")
    p.add_argument("--pidfile", required=True)
    a = p.parse_args()

    replies = [bytes.fromhex(h) for h in a.hex]
    replies += [HEADER + t.encode("utf-8").replace(b"\\0", b"\0") for t in a.text]
    if not replies:
        replies = [HEADER + b"lab-nas\0VX-4200\0"]
    unicast = [HEADER + t.encode("utf-8").replace(b"\\0", b"\0") for t in a.unicast_text]

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    # Without a default route a limited broadcast needs its device named.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, a.dev.encode())
    s.bind(("0.0.0.0", 8097))
    with open(a.pidfile + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(a.pidfile + ".tmp", a.pidfile)

    while True:
        data, (host, port) = s.recvfrom(65535)
        if not data.startswith(SIGNATURE) or is_local(host):
            continue
        if a.delay:
            time.sleep(a.delay)
        if a.broadcast == "none":
            dest = (host, port)
        elif a.broadcast == "limited":
            dest = ("255.255.255.255", 8097)
        else:
            dest = (a.broadcast, 8097)
        for r, to in [(r, dest) for r in replies] + [(r, (host, port)) for r in unicast]:
            try:
                s.sendto(r, to)
            except OSError as e:
                print(f"fake_unit: send failed: {e}", file=sys.stderr)


if __name__ == "__main__":
    main()
