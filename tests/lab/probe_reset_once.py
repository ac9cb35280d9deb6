#!/usr/bin/python3
"""A stand-in in front of an iperf3 server that resets one connection as it accepts it, as a
server's backlog or a re-opening socket does, and carries every other connection through.
The connection after the marker file appears is reset (the marker is then removed). Writes
its pid file once it listens.

  probe_reset_once.py --bind ADDR --port PORT --to ADDR:PORT --marker FILE --pidfile FILE
"""
import argparse
import os
import socket
import struct
import threading
import time


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
        try:
            s.shutdown(how)
        except OSError:
            pass


def upstream(to):
    # The server closes and re-opens its socket after each test: a refusal then is its gap.
    deadline = time.monotonic() + 5
    while True:
        try:
            return socket.create_connection(to)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.002)


def carry(conn, to):
    try:
        up = upstream(to)
    except OSError:
        conn.close()
        return
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    up.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    back = threading.Thread(target=pump, args=(up, conn), daemon=True)
    back.start()
    pump(conn, up)
    back.join()
    conn.close()
    up.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--to", required=True)
    p.add_argument("--marker", required=True)
    p.add_argument("--pidfile", required=True)
    a = p.parse_args()
    host, port = a.to.rsplit(":", 1)
    to = (host, int(port))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((a.bind, a.port))
    listener.listen(64)
    with open(a.pidfile + ".tmp", "w") as f:
        f.write(f"{os.getpid()}\n")
    os.rename(a.pidfile + ".tmp", a.pidfile)
    while True:
        conn, _ = listener.accept()
        try:
            os.unlink(a.marker)
        except FileNotFoundError:
            threading.Thread(target=carry, args=(conn, to), daemon=True).start()
            continue
        # A zero linger turns the close into a reset.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()


if __name__ == "__main__":
    main()
