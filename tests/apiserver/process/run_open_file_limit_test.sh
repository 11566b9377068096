#!/usr/bin/env bash
# Every listener of qor-apiserver as scripts/run starts it (the API, the
# ingress's plain, TLS and health listeners, the SSH listener) at the
# open-file limit: the soft limit is lowered to a few descriptors above what
# the process holds once it serves, then each listener in turn gets more
# connections than that. The accept the limit refuses is that listener's
# WARN, the process keeps running, and once the clients have gone the
# listener answers a new connection. Descriptors come back to where they
# were.
#   run_open_file_limit_test.sh <source root> <build folder>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
py="${QOR_PYTHON:-python3}"
source "$here/run_script_lib.sh" "$1" "$2" nofile

apiserver_listeners
ssh_config="$(tr '\0' '\n' <"/proc/$apiserver_pid/environ" | sed -n 's/^QOR_SSH_CONFIG=//p')"
[ -f "$ssh_config" ] || fail "scripts/run started no SSH listener"
ssh="$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["bind"].rsplit(":",1)[1])' \
  "$ssh_config")"
for p in "$api" "$plain" "$tls" "$health" "$ssh"; do
  [[ "$p" =~ ^[0-9]+$ ]] || fail "a listener's port is missing: api=$api plain=$plain tls=$tls health=$health ssh=$ssh"
done

"$py" - "$apiserver_pid" "$out" "$(qor_scaled 1)" "$api" "$plain" "$tls" "$health" "$ssh" <<'EOF' ||
import os, re, socket, ssl, sys, time

pid, log, factor = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
api, plain, tls, health, ssh = map(int, sys.argv[4:9])
fds = f"/proc/{pid}/fd"

def held():
    return len(os.listdir(fds))

def warnings(text):
    with open(log, errors="replace") as f:
        plain_log = re.sub(r"\x1b\[[0-9;]*m", "", f.read())
    return [l for l in plain_log.splitlines() if " WARN " in l and text in l]

def running():
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False

def http(port, request, wrap=False):
    with socket.create_connection(("127.0.0.1", port), timeout=10 * factor) as s:
        if wrap:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            s = context.wrap_socket(s, server_hostname="localhost")
        s.sendall(request)
        return s.recv(4096)

def banner(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10 * factor) as s:
        return s.recv(64)

get = b"GET /readyz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
listeners = [
    # name, port, the WARN's text, a new connection's answer begins with
    ("API", api, "API accept failed", lambda: http(api, get), b"HTTP/1.1 401"),
    ("ingress plain", plain, 'listener="ingress-ingress"', lambda: http(plain, get), b"HTTP/1.1 "),
    ("ingress TLS", tls, 'listener="ingress-ingress"', lambda: http(tls, get, True), b"HTTP/1.1 "),
    ("health", health, 'listener="ingress-health"', lambda: http(health, get), b"HTTP/1.1 200"),
    ("SSH", ssh, 'listener="ingress-ssh"', lambda: banner(ssh), b"SSH-2.0-"),
]

def answered(name, ask, expected):
    until = time.monotonic() + 60 * factor
    last = None
    while time.monotonic() < until:
        try:
            last = ask()
            if last.startswith(expected):
                return
        except OSError as e:
            last = repr(e)
        time.sleep(0.05)
    sys.exit(f"{name}: a new connection got {last!r}, not {expected!r}")

for name, port, warning, ask, expected in listeners:
    answered(name, ask, expected)
start = held()
print(f"qor-apiserver holds {start} descriptors once it serves")
limits = open(f"/proc/{pid}/limits").read()
soft = re.search(r"^Max open files\s+(\d+)", limits, re.M).group(1)
if os.system(f"prlimit --pid {pid} --nofile={start + 6}:") != 0:
    sys.exit("prlimit could not lower the soft open-file limit")

for name, port, warning, ask, expected in listeners:
    before = len(warnings(warning))
    clients = []
    for _ in range(60):
        c = socket.create_connection(("127.0.0.1", port), timeout=10 * factor)
        clients.append(c)
    until = time.monotonic() + 30 * factor
    while len(warnings(warning)) == before and time.monotonic() < until and running():
        time.sleep(0.02)
    seen = warnings(warning)[before:]
    if not seen:
        sys.exit(f"{name}: no WARN {warning!r} with {len(clients)} connections at the limit")
    if "Too many open files" not in seen[0]:
        sys.exit(f"{name}: the WARN names another cause: {seen[0]}")
    if not running():
        sys.exit(f"{name}: qor-apiserver ended at the open-file limit")
    for c in clients:
        c.close()
    answered(name, ask, expected)
    print(f"{name}: WARN at the limit, then answered: {seen[0][:160]}")

until = time.monotonic() + 30 * factor
while held() > start + 2 and time.monotonic() < until:
    time.sleep(0.05)
if held() > start + 2:
    sys.exit(f"{held()} descriptors held after the connections closed, {start} before")
os.system(f"prlimit --pid {pid} --nofile={soft}:")
EOF
  fail "a listener did not hold at the open-file limit"
kill -0 "$apiserver_pid" 2>/dev/null || fail "qor-apiserver ended"
echo PASS
