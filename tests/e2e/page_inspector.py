"""Reads the running program's page through the web engine's remote inspector.

The program is started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT; the engine then
serves its inspection protocol over a WebSocket on loopback. This module speaks just enough
of it (RFC 6455 client frames, the Target wrapper, Runtime.evaluate) to evaluate an
expression in the page and read back its value as JSON.
"""
import base64
import json
import os
import re
import socket
import struct
import time
import urllib.request


class InspectorError(Exception):
    pass


class _WebSocket:
    def __init__(self, host, port, path, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise InspectorError("the inspector closed the connection during the handshake")
            head += chunk
        status, _, self.buf = head.partition(b"\r\n\r\n")
        if b" 101 " not in status.split(b"\r\n")[0]:
            raise InspectorError("no WebSocket upgrade: " + status.decode(errors="replace"))

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(header + mask + masked)

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise InspectorError("the inspector closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            mask = self._read(4) if b1 & 0x80 else None
            payload = self._read(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise InspectorError("the inspector closed the connection")
            if opcode == 0x9:  # ping
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Page:
    """One inspection session on the program's page."""

    def __init__(self, port, host="127.0.0.1", timeout=20.0):
        self.host, self.port, self.timeout = host, port, timeout
        self.ws = None
        self.target = None
        self.next_id = 0

    @staticmethod
    def wait_for_server(port, host="127.0.0.1", timeout=30.0):
        """Answers the WebSocket path of the first inspectable page once the engine lists it."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                with urllib.request.urlopen(f"http://{host}:{port}/", timeout=2) as r:
                    found = re.search(r"/socket/\d+/\d+/WebPage", r.read().decode(errors="replace"))
                    if found:
                        return found.group(0)
            except OSError:
                pass
            time.sleep(0.2)
        raise InspectorError("the page did not become inspectable")

    def connect(self):
        path = self.wait_for_server(self.port, self.host, self.timeout)
        self.ws = _WebSocket(self.host, self.port, path, self.timeout)
        end = time.monotonic() + self.timeout
        # The backend announces the page's target; every command is wrapped for it.
        while self.target is None:
            if time.monotonic() > end:
                raise InspectorError("no page target was announced")
            msg = json.loads(self.ws.recv())
            if msg.get("method") == "Target.targetCreated":
                info = msg["params"]["targetInfo"]
                if info.get("type") == "page":
                    self.target = info["targetId"]
        return self

    def _call(self, method, params, timeout=None):
        self.ws.sock.settimeout(timeout or self.timeout)
        self.next_id += 1
        inner_id = self.next_id
        inner = json.dumps({"id": inner_id, "method": method, "params": params})
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": "Target.sendMessageToTarget",
                                 "params": {"targetId": self.target, "message": inner}}))
        while True:
            try:
                msg = json.loads(self.ws.recv())
            except socket.timeout:
                raise InspectorError(f"{method}: no answer in time") from None
            if msg.get("method") != "Target.dispatchMessageFromTarget":
                continue
            reply = json.loads(msg["params"]["message"])
            if reply.get("id") == inner_id:
                if "error" in reply:
                    raise InspectorError(f"{method}: {reply['error']}")
                return reply["result"]

    def eval(self, expression, timeout=None):
        """Evaluates an expression in the page and answers its JSON value; a promise is
        awaited first."""
        wrapped = f"Promise.resolve({expression}).then((v) => JSON.stringify(v))"
        result = self._call("Runtime.evaluate", {"expression": wrapped, "returnByValue": False}, timeout)
        if result.get("wasThrown"):
            raise InspectorError(f"the page threw: {result['result'].get('description')}")
        result = self._call("Runtime.awaitPromise", {"promiseObjectId": result["result"]["objectId"],
                                                     "returnByValue": True}, timeout)
        if result.get("wasThrown"):
            raise InspectorError(f"the page threw: {result['result'].get('description')}")
        value = result["result"].get("value")
        return None if value is None else json.loads(value)

    def close(self):
        if self.ws:
            self.ws.close()
            self.ws = None
