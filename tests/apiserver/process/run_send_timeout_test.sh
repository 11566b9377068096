#!/usr/bin/env bash
# Answers nobody reads, on every listener of qor-apiserver as scripts/run
# starts it (the management API, the ingress's plain and TLS listeners and
# its health listener), with the send bound set small
# (QOR_HTTP_SEND_TIMEOUT_SEC, scaled): a client that pipelines 100,000
# requests and never reads is reset once the bound has passed (never
# before, and within the bound and a tolerance), its listener logs it once,
# another client of the same listener is answered while it waits, and the
# process's descriptors come back to where they were. On the TLS ingress
# both kinds of answer: the ingress's own (an unknown host) and one
# forwarded to the management API (/healthz).
#   run_send_timeout_test.sh <source root> <build folder>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
py="${QOR_PYTHON:-python3}"
source "$1/scripts/lib/common.sh"
bound="$(qor_scaled 2)"
export QOR_HTTP_SEND_TIMEOUT_SEC="$bound"
source "$here/run_script_lib.sh" "$1" "$2" sendtime

apiserver_listeners

"$py" - "$apiserver_pid" "$out" "$(qor_scaled 1)" "$bound" "$api" "$plain" "$tls" "$health" <<'EOF' ||
import os, re, socket, ssl, struct, sys, threading, time

pid, log, factor, bound = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
api, plain, tls, health = map(int, sys.argv[5:9])
fds = f"/proc/{pid}/fd"
TCP_CLOSE = 7

def held():
    return len(os.listdir(fds))

def lines(text):
    with open(log, errors="replace") as f:
        plain_log = re.sub(r"\x1b\[[0-9;]*m", "", f.read())
    return [l for l in plain_log.splitlines() if text in l]

def connect(port, wrap):
    s = socket.create_connection(("127.0.0.1", port), timeout=10 * factor)
    if wrap:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        s = context.wrap_socket(s, server_hostname="localhost")
    return s

def ask(port, wrap, request):
    with connect(port, wrap) as s:
        s.sendall(request)
        return s.recv(4096)

def tcp_state(s):
    return struct.unpack("B", s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1))[0]

def request(host, path):
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()

def closing(host, path):
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()

cases = [
    # name, port, TLS, the request pipelined, the log line's text
    ("API", api, False, ("localhost", "/healthz"),
     "API connection reset: the client took nothing within the send bound"),
    ("ingress plain, its own answers", plain, False, ("nobody.invalid", "/nothing"),
     "Ingress HTTP connection reset: the client took nothing within the send bound"),
    ("ingress TLS, its own answers", tls, True, ("nobody.invalid", "/nothing"),
     "Ingress HTTP connection reset: the client took nothing within the send bound"),
    ("ingress TLS, forwarded answers", tls, True, ("localhost", "/healthz"),
     "Ingress HTTP connection reset: the client took nothing within the send bound"),
    ("health", health, False, ("localhost", "/healthz"),
     "Ingress health connection reset: the client took nothing within the send bound"),
]

statuses = {}
for name, port, wrap, (host, path), _ in cases:
    first = ask(port, wrap, closing(host, path))
    if not first.startswith(b"HTTP/1.1 "):
        sys.exit(f"{name}: {path} answered {first[:80]!r}")
    statuses[name] = first.split(b"\r\n")[0].decode()
    print(f"{name}: {path} answers {statuses[name]}")
# The forwarded answer is the management API's own.
if statuses["ingress TLS, forwarded answers"] != statuses["API"]:
    sys.exit(f"/healthz on the TLS ingress was not forwarded: {statuses}")
start = held()
print(f"qor-apiserver holds {start} descriptors once it serves; the bound is {bound} s")

for name, port, wrap, (host, path), text in cases:
    before = len(lines(text))
    hog = connect(port, wrap)
    pipelined = request(host, path) * 100_000
    began = time.monotonic()
    sent = []
    def send():
        try:
            hog.sendall(pipelined)
            sent.append("all")
        except OSError as e:
            sent.append(repr(e))
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    # Another client of the same listener is answered while the hog waits.
    other = ask(port, wrap, closing(host, path))
    if not other.startswith(b"HTTP/1.1 ") or tcp_state(hog) == TCP_CLOSE:
        sys.exit(f"{name}: another client got {other[:80]!r} while the hog waited")
    until = began + bound + 30 * factor
    while tcp_state(hog) != TCP_CLOSE and time.monotonic() < until:
        time.sleep(0.02)
    waited = time.monotonic() - began
    if tcp_state(hog) != TCP_CLOSE:
        sys.exit(f"{name}: the client that never reads still has its connection after {waited:.1f} s")
    if waited < bound:
        sys.exit(f"{name}: reset after {waited:.2f} s, before the bound of {bound} s")
    if waited > bound + 3 * factor:
        sys.exit(f"{name}: reset only after {waited:.2f} s, the bound is {bound} s")
    sender.join(10 * factor)
    hog.close()
    until = time.monotonic() + 10 * factor
    while len(lines(text)) == before and time.monotonic() < until:
        time.sleep(0.02)
    seen = lines(text)[before:]
    if len(seen) != 1:
        sys.exit(f"{name}: {len(seen)} log lines {text!r}, not one")
    if f"bound_ms={bound * 1000}" not in seen[0] or " INFO " not in seen[0]:
        sys.exit(f"{name}: the log line does not name its bound at INFO: {seen[0]}")
    print(f"{name}: reset after {waited:.2f} s (sending: {sent[0] if sent else 'still'}): {seen[0][:200]}")

until = time.monotonic() + 30 * factor
while held() > start + 2 and time.monotonic() < until:
    time.sleep(0.05)
if held() > start + 2:
    sys.exit(f"{held()} descriptors held after the clients were reset, {start} before")
print(f"qor-apiserver holds {held()} descriptors again")
EOF
  fail "a listener kept a client that never reads"
kill -0 "$apiserver_pid" 2>/dev/null || fail "qor-apiserver ended"
echo PASS
