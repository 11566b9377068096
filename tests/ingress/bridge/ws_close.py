# The closing behaviour of "/ws" on plain sockets, bytes as on the wire. One
# connection per case; each prints "ok CASE" or "FAIL CASE: why".
#   python3 ws_close.py PORT TOKEN
#   clean:   the client closes with 1000 and gets exactly 1000 "connection closed"
#   utf8:    a text frame with invalid UTF-8 gets 1011 and the error reason
#   silent:  a binary frame gets 1011; the client never answers the close
#            frame and the server ends the stream by itself
import base64
import os
import socket
import struct
import sys
import time

port, token = int(sys.argv[1]), sys.argv[2]
ERROR_REASON = b"connection closed; in-flight results may be unknown"
# The test timeout factor (docs/development.md): the bounds of the waits
# below are multiplied by it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
from testing.timeout.factor import FACTOR  # noqa: E402


class Conn:
    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120 * FACTOR)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           f"Sec-WebSocket-Version: 13\r\nAuthorization: Bearer {token}\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("no handshake answer")
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("not upgraded: " + head.decode(errors="replace"))

    def exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def frame(self):
        first, second = self.exact(2)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack(">H", self.exact(2))[0]
        elif size == 127:
            size = struct.unpack(">Q", self.exact(8))[0]
        return first & 0x0F, self.exact(size)

    def send(self, opcode, data):
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        else:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    # The next frame that is not a ping or pong.
    def data_or_close(self):
        while True:
            opcode, payload = self.frame()
            if opcode not in (0x9, 0xA):
                return opcode, payload

    def wait_ack(self):
        opcode, payload = self.data_or_close()
        if opcode != 0x1 or b'"connection.ack"' not in payload:
            raise RuntimeError(f"no acknowledgement: {opcode} {payload!r}")

    # The server's close frame, then the end of the stream.
    def expect_close(self, code, reason):
        opcode, payload = self.data_or_close()
        if opcode != 0x8:
            raise RuntimeError(f"expected a close frame, got {opcode} {payload!r}")
        got = (struct.unpack(">H", payload[:2])[0], payload[2:])
        if got != (code, reason):
            raise RuntimeError(f"close {got!r}, want {(code, reason)!r}")
        try:
            rest = self.sock.recv(65536)
        except ConnectionResetError:
            rest = b""
        if rest:
            raise RuntimeError(f"bytes after the close frame: {rest!r}")


def case(name, body):
    try:
        c = Conn()
        c.wait_ack()
        body(c)
        print(f"ok {name}", flush=True)
    except Exception as e:  # noqa: BLE001 - every failure is reported
        print(f"FAIL {name}: {e!r}", flush=True)


def clean(c):
    c.send(0x8, struct.pack(">H", 1000) + b"bye")
    c.expect_close(1000, b"connection closed")


def utf8(c):
    c.send(0x1, b'{"type":"req","id":"\xc3\x28"}')
    c.expect_close(1011, ERROR_REASON)


def silent(c):
    c.send(0x2, b"\x00")
    c.expect_close(1011, ERROR_REASON)


case("clean", clean)
case("utf8", utf8)
case("silent", silent)
time.sleep(0.5)
