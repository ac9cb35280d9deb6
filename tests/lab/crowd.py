#!/usr/bin/env python3
"""A crowd of units for the lab, run in nas: a TCP port that accepts on every address of the
namespace (and closes at once), and a storm of discovery replies, each of the given addresses
sending one to the desk every few milliseconds for as long as this runs."""
import argparse
import os
import socket
import time

HEADER = bytes.fromhex("5658000100000000")  # eight bytes that are not the query's signature


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True, help="TCP port that answers everywhere")
    p.add_argument("--to", required=True, help="address of the desk's link")
    p.add_argument("--storm", nargs="*", default=[], help="addresses that send replies")
    p.add_argument("--pidfile", required=True)
    a = p.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", a.port))
    listener.listen(1024)
    listener.setblocking(False)
    senders = []
    for address in a.storm:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        s.setblocking(False)
        senders.append((s, HEADER + f"storm-{address.split('.')[-1]}\0VX-9000\0".encode()))
    with open(a.pidfile + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(a.pidfile + ".tmp", a.pidfile)

    while True:
        for s, reply in senders:
            try:
                s.sendto(reply, (a.to, 8097))
            except OSError:
                pass  # the desk's port refused the last one: nobody listens there now
        try:
            while True:
                conn, _ = listener.accept()
                conn.close()
        except BlockingIOError:
            pass
        time.sleep(0.005)


if __name__ == "__main__":
    main()
