# A WebSocket client written on plain sockets, for the scripts/run test:
# opens ws://127.0.0.1:PORT/ws with "Authorization: Bearer TOKEN", prints the
# handshake's status line, then every text frame it receives as "frame: ...",
# sending FRAME once the first one (the connection acknowledgement) arrived,
# until WANT frames have arrived or SECONDS have passed.
#   python3 ws_chat.py PORT TOKEN FRAME WANT SECONDS
import base64
import os
import socket
import struct
import sys
import time

port, token, frame, want, seconds = (int(sys.argv[1]), sys.argv[2], sys.argv[3],
                                     int(sys.argv[4]), float(sys.argv[5]))
deadline = time.monotonic() + seconds
sock = socket.create_connection(("127.0.0.1", port), timeout=seconds)
key = base64.b64encode(os.urandom(16)).decode()
sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
              f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
              f"Sec-WebSocket-Version: 13\r\nAuthorization: Bearer {token}\r\n\r\n").encode())
buffer = b""
while b"\r\n\r\n" not in buffer:
    sock.settimeout(max(0.1, deadline - time.monotonic()))
    chunk = sock.recv(65536)
    if not chunk:
        break
    buffer += chunk
head, _, buffer = buffer.partition(b"\r\n\r\n")
print(head.split(b"\r\n")[0].decode(errors="replace"), flush=True)
if b" 101 " not in head.split(b"\r\n")[0]:
    print("body: " + buffer.decode(errors="replace"), flush=True)
    sys.exit(0)


def read_exact(n):
    global buffer
    while len(buffer) < n:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError
        buffer += chunk
    out, buffer = buffer[:n], buffer[n:]
    return out


def send_text(text):
    data = text.encode()
    mask = os.urandom(4)
    header = bytes([0x81])
    if len(data) < 126:
        header += bytes([0x80 | len(data)])
    elif len(data) < 65536:
        header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
    else:
        header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
    sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


received = 0
try:
    while received < want and time.monotonic() < deadline:
        first, second = read_exact(2)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack(">H", read_exact(2))[0]
        elif size == 127:
            size = struct.unpack(">Q", read_exact(8))[0]
        payload = read_exact(size)
        opcode = first & 0x0F
        if opcode == 0x8:
            print("closed", flush=True)
            break
        if opcode != 0x1:
            continue
        print("frame: " + payload.decode(errors="replace"), flush=True)
        received += 1
        if received == 1:
            send_text(frame)
except (EOFError, socket.timeout, OSError) as e:
    print(f"ended: {e!r}", flush=True)
