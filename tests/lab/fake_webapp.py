#!/usr/bin/env python3
"""A fake NAS web application for the lab on TCP 58090.

Modes: page (a page with the given title, or with --title-hex its raw bytes), notitle,
huge (the title closes only after 12000 bytes), silent (reads the request, never answers),
trickle (the page one byte at a time, --interval seconds apart).
"""
import argparse
import os
import socket
import threading
import time


def page(title):
    """The page; `title` is text, or bytes sent as they are (a NUL cannot travel in argv)."""
    if isinstance(title, str):
        title = title.encode("utf-8")
    body = b"<html><head><title>" + title + b"</title></head><body>lab</body></html>"
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            b"Connection: close\r\n\r\n" + body)


def serve(conn, a):
    try:
        conn.settimeout(30)
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = conn.recv(2048)
            if not chunk:
                return
            got += chunk
        if a.mode == "silent":
            while conn.recv(2048):
                pass
            return
        if a.mode == "notitle":
            data = b"HTTP/1.1 200 OK\r\n\r\n<html><body>no title here</body></html>"
        elif a.mode == "huge":
            title = a.title if isinstance(a.title, bytes) else a.title.encode()
            data = (b"HTTP/1.1 200 OK\r\n\r\n<html><head><title>" + title +
                    b"x" * 12000 + b"</title></head></html>")
        else:
            data = page(a.title)
        if a.mode == "trickle":
            for i in range(len(data)):
                conn.sendall(data[i:i + 1])
                time.sleep(a.interval)
        else:
            conn.sendall(data)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--title", default="Merrow \u00b7 lab-instance")
    p.add_argument("--title-hex", help="the title's bytes in hex, in place of --title")
    p.add_argument("--mode", default="page",
                   choices=["page", "notitle", "huge", "silent", "trickle"])
    p.add_argument("--interval", type=float, default=0.01)
    p.add_argument("--pidfile", required=True)
    a = p.parse_args()
    if a.title_hex is not None:
        a.title = bytes.fromhex(a.title_hex)

    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 58090))
    s.listen(16)
    with open(a.pidfile + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(a.pidfile + ".tmp", a.pidfile)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, a), daemon=True).start()


if __name__ == "__main__":
    main()
