# Starts qor-apiserver with the configuration and environment scripts/run
# gave its own (on ports of its own), opens connections of every kind on every
# listener, keeps connections opening and closing on them, sends SIGTERM, and
# checks that the process exits with status 0; ROUNDS times. Prints one line
# per failed round and "rounds=N failed=M" at the end; exits 1 if any failed.
#   python3 sigterm_rounds.py SETTINGS.json
# SETTINGS: apiserver, config, environ (scripts/run's API server's), work (a
# folder), rounds, api_key, token (an agent-session sign-in), environment (an
# environment whose port 8080 answers), ssh_key, ports {api, plain, tls,
# health, ssh}.
import base64
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

settings = json.load(open(sys.argv[1]))
ports = settings["ports"]
work = settings["work"]
env_id = settings["environment"]
api_key = settings["api_key"]
token = settings["token"]
rounds = int(settings["rounds"])
LOOPBACK = "127.0.0.1"
# The test timeout factor (docs/development.md): the bounds of the waits
# below are multiplied by it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
from testing.timeout.factor import FACTOR  # noqa: E402

# The API server's configuration and environment, on this test's ports.
config = json.load(open(settings["config"]))
config["listen"] = f"{LOOPBACK}:{ports['api']}"
config_path = os.path.join(work, "apiserver.json")
json.dump(config, open(config_path, "w"))
environ = dict(settings["environ"])
environ["QOR_DATA_PLANE_INGRESS_TLS_BIND"] = f"{LOOPBACK}:{ports['tls']}"
environ["QOR_DATA_PLANE_INGRESS_PLAIN_BIND"] = f"{LOOPBACK}:{ports['plain']}"
environ["QOR_DATA_PLANE_INGRESS_HEALTH_BIND"] = f"{LOOPBACK}:{ports['health']}"
environ["QOR_DATA_PLANE_INGRESS_CONTROL_PLANE_ADDRESS"] = f"{LOOPBACK}:{ports['api']}"
ssh_config = json.load(open(environ["QOR_SSH_CONFIG"]))
ssh_config["bind"] = f"{LOOPBACK}:{ports['ssh']}"
environ["QOR_SSH_CONFIG"] = os.path.join(work, "ssh.json")
json.dump(ssh_config, open(environ["QOR_SSH_CONFIG"], "w"))

tls_context = ssl.create_default_context()
tls_context.check_hostname = False
tls_context.verify_mode = ssl.CERT_NONE


class Failed(Exception):
    pass


def connect(port, tls=False, timeout=20 * FACTOR):
    sock = socket.create_connection((LOOPBACK, port), timeout=timeout)
    if tls:
        sock = tls_context.wrap_socket(sock, server_hostname="localhost")
    return sock


def read_until(sock, marker, limit=1 << 20):
    data = b""
    while marker not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise Failed(f"closed before {marker!r}: {data[:300]!r}")
        data += chunk
        if len(data) > limit:
            raise Failed("answer too long")
    return data


def read_response(sock):
    """One whole response with a Content-Length body; its bytes."""
    data = read_until(sock, b"\r\n\r\n")
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise Failed("closed inside a body")
        body += chunk
    return head + b"\r\n\r\n" + body


def expect_status(data, status, what):
    if not data.startswith(f"HTTP/1.1 {status}".encode()):
        raise Failed(f"{what}: {data[:300]!r}")


def upgrade_head(target, auth):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET {target} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
            f"Authorization: Bearer {auth}\r\n\r\n").encode()


# --- the connections held open at the signal ----------------------------------
def api_keep_alive():
    s = connect(ports["api"])
    s.sendall(f"GET /api/environment/v1/capabilities HTTP/1.1\r\nHost: x\r\n"
              f"Authorization: Bearer {api_key}\r\n\r\n".encode())
    expect_status(read_response(s), 200, "API keep-alive")
    return s


# Not JSON once whole: answered at once, and nothing is created.
API_BODY = b'{"name": ' + b"x" * 240


def api_mid_request():
    # The head and part of the body; the rest follows the signal.
    s = connect(ports["api"])
    s.sendall(f"POST /api/environment/v1/environments HTTP/1.1\r\nHost: x\r\n"
              f"Authorization: Bearer {api_key}\r\ncontent-type: application/json\r\n"
              f"Content-Length: {len(API_BODY) + 10}\r\n\r\n".encode() + API_BODY[:40])
    return s


def plain_keep_alive():
    s = connect(ports["plain"])
    s.sendall(f"GET /api/v1/auth/quota HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              f"Authorization: Bearer {token}\r\n\r\n".encode())
    expect_status(read_response(s), 200, "ingress keep-alive")
    return s


def tls_keep_alive():
    s = connect(ports["tls"], tls=True)
    s.sendall(f"GET /{env_id}/8080/ HTTP/1.1\r\nHost: localhost\r\n"
              f"Authorization: Bearer {api_key}\r\n\r\n".encode())
    answer = read_response(s)
    expect_status(answer, 200, "TLS keep-alive")
    return s


def tunnel():
    s = connect(ports["tls"], tls=True)
    target = f"{env_id}:8080"
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\nx-qor-access-kind: tunnel\r\n"
              f"Authorization: Bearer {api_key}\r\n\r\n".encode())
    expect_status(read_until(s, b"\r\n\r\n"), 200, "CONNECT")
    s.sendall(f"GET / HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    read_until(s, f"environment {env_id}\n".encode())
    return s


def websocket():
    s = connect(ports["tls"], tls=True)
    s.sendall(upgrade_head(f"/{env_id}/8080/echo", api_key))
    expect_status(read_until(s, b"\r\n\r\n"), 101, "WebSocket")
    return s


def session():
    s = connect(ports["plain"])
    s.sendall(upgrade_head("/ws", token))
    data = read_until(s, b"\r\n\r\n")
    expect_status(data, 101, "/ws")
    # The agent server's acknowledgement, when it comes soon: the bridge is
    # then up; else the bridge is still reaching the agent server, which is
    # as much a session in progress at the signal.
    s.settimeout(3)
    try:
        if b"connection.ack" not in data:
            read_until(s, b"connection.ack")
    except (OSError, Failed):
        pass
    s.settimeout(20 * FACTOR)
    return s


def download():
    # The head and the first 1000 of 100000 bytes now, the rest much later.
    s = connect(ports["tls"], tls=True)
    s.sendall(f"GET /{env_id}/8080/slow-body HTTP/1.1\r\nHost: localhost\r\nx-hold-ms: 20000\r\n"
              f"Authorization: Bearer {api_key}\r\n\r\n".encode())
    data = read_until(s, b"\r\n\r\n")
    expect_status(data, 200, "download")
    while data.partition(b"\r\n\r\n")[2].count(b"f") < 1000:
        chunk = s.recv(65536)
        if not chunk:
            raise Failed("download closed early")
        data += chunk
    return s


class Terminal:
    """An SSH terminal through the SSH listener: logged in and its shell
    asked for (the listener then logs in to the environment's SSH server)."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["ssh", "-i", settings["ssh_key"], "-o", "UserKnownHostsFile=/dev/null",
             "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes", "-v",
             "-p", str(ports["ssh"]), "-tt", f"vq:instance:{env_id}@{LOOPBACK}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            close_fds=True)
        self.output = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        until = time.monotonic() + 30 * FACTOR
        while b"Entering interactive session" not in self.output:
            if self.proc.poll() is not None or time.monotonic() > until:
                self.close()
                raise Failed(f"SSH terminal: {self.output[-300:]!r}")
            time.sleep(0.02)

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            self.output += chunk

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)


HELD = [("API keep-alive", api_keep_alive), ("API mid-request", api_mid_request),
        ("ingress keep-alive", plain_keep_alive), ("TLS keep-alive", tls_keep_alive),
        ("CONNECT tunnel", tunnel), ("WebSocket", websocket), ("/ws session", session),
        ("download", download), ("SSH terminal", Terminal)]


# --- connections opening and closing on every listener ------------------------
def churn(port, tls, request, stop, counts):
    """Opens a connection, sends a request, and closes it after the answer or
    at once (every other time), until told to stop."""
    n = 0
    while not stop.is_set():
        n += 1
        try:
            s = connect(port, tls=tls, timeout=0.5)
            s.sendall(request)
            if n % 2 == 0:
                s.recv(65536)
            s.close()
            counts[0] += 1
        except (OSError, ssl.SSLError):
            time.sleep(0.002)


def wait_ready(proc, log_path):
    until = time.monotonic() + 90 * FACTOR
    while time.monotonic() < until:
        if proc.poll() is not None:
            raise Failed(f"exited during start-up ({proc.returncode}): {tail(log_path)}")
        try:
            s = connect(ports["health"], timeout=2 * FACTOR)
            s.sendall(b"GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            ready = s.recv(64).startswith(b"HTTP/1.1 200")
            s.close()
            if ready:
                for port in (ports["api"], ports["ssh"]):
                    connect(port, timeout=2 * FACTOR).close()
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise hung(proc, log_path, "not ready")


def tail(path, lines=25):
    """The log's last lines; a sanitizer's report in it is shown whole, since
    its first frames (what raced, and where) are the ones that tell."""
    try:
        text = open(path, errors="replace").read().splitlines()
    except OSError:
        return ""
    for at, line in enumerate(text):
        if "WARNING: ThreadSanitizer" in line or "ERROR: AddressSanitizer" in line:
            return "\n".join(text[max(0, at - 2):at + 400])
    return "\n".join(text[-lines:])


def backtraces(proc):
    """Every thread's stack of the running process `proc` (gdb attached in
    batch mode), so that a hung round shows which wait never ended; a note
    when gdb is missing or may not attach."""
    try:
        done = subprocess.run(
            ["gdb", "-p", str(proc.pid), "-batch", "-nx", "-ex", "set pagination off",
             "-ex", "info threads", "-ex", "thread apply all bt"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=120 * FACTOR)
    except FileNotFoundError:
        return "(no gdb: no backtraces)"
    except subprocess.TimeoutExpired:
        return "(gdb did not finish: no backtraces)"
    text = done.stdout.decode(errors="replace")
    return text if "Thread " in text else f"(gdb could not attach: {text[-500:]})"


def hung(proc, log_path, what):
    """The failure of a round whose process no longer moves: its log and
    every thread's stack, taken before it is killed."""
    stacks = backtraces(proc)
    proc.kill()
    proc.wait()
    return Failed(f"{what}: {tail(log_path)}\n--- threads of the hung process:\n{stacks}")


def open_all():
    held, errors = {}, []

    def one(name, make):
        began = time.monotonic()
        for attempt in range(3):
            try:
                held[name] = make()
                if os.environ.get("QOR_SIGTERM_VERBOSE"):
                    print(f"  {name}: {time.monotonic() - began:.2f}", flush=True)
                return
            except (OSError, ssl.SSLError, Failed) as e:
                error = e
                if os.environ.get("QOR_SIGTERM_VERBOSE"):
                    print(f"  {name}, attempt {attempt + 1}: {e}", flush=True)
                time.sleep(0.2)
        errors.append(f"{name}: {error}")

    threads = [threading.Thread(target=one, args=item) for item in HELD]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return held, errors


def close_all(held):
    for value in held.values():
        try:
            value.close()
        except OSError:
            pass


def one_round(number):
    log_path = os.path.join(work, "apiserver.log")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([settings["apiserver"], "--config", config_path], env=environ,
                                stdout=log, stderr=log, stdin=subprocess.DEVNULL, close_fds=True)
    held = {}
    stop = threading.Event()
    churners = []
    marks = [("start", time.monotonic())]
    try:
        wait_ready(proc, log_path)
        marks.append(("ready", time.monotonic()))
        held, errors = open_all()
        marks.append(("opened", time.monotonic()))
        if errors:
            raise Failed("; ".join(errors))
        counts = [0]
        health = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        for port, tls, request in [
                (ports["api"], False, f"GET /api/environment/v1/capabilities HTTP/1.1\r\nHost: x"
                 f"\r\nAuthorization: Bearer {api_key}\r\n\r\n".encode()),
                (ports["plain"], False, f"GET /api/v1/auth/quota HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 f"Authorization: Bearer {token}\r\n\r\n".encode()),
                (ports["tls"], True, f"GET /{env_id}/8080/ HTTP/1.1\r\nHost: localhost\r\n"
                 f"Authorization: Bearer {api_key}\r\n\r\n".encode()),
                (ports["health"], False, health)]:
            t = threading.Thread(target=churn, args=(port, tls, request, stop, counts))
            t.start()
            churners.append(t)
        # The signal once connections are coming and going on every listener.
        until = time.monotonic() + 10
        while counts[0] < 8 and time.monotonic() < until:
            time.sleep(0.005)
        marks.append(("churning", time.monotonic()))
        proc.send_signal(signal.SIGTERM)
        # The request in progress at the signal goes on to its end.
        try:
            held["API mid-request"].sendall(API_BODY[40:] + b" " * 10)
        except OSError:
            pass
        try:
            status = proc.wait(90 * FACTOR)
        except subprocess.TimeoutExpired:
            raise hung(proc, log_path, f"still running {90 * FACTOR} s after SIGTERM")
        marks.append(("exited", time.monotonic()))
        if os.environ.get("QOR_SIGTERM_VERBOSE"):
            print("  " + " ".join(f"{name}+{t - marks[0][1]:.2f}" for name, t in marks[1:]),
                  flush=True)
        if status != 0:
            what = (f"killed by signal {-status}" if status < 0 else f"exit status {status}")
            raise Failed(f"{what}: {tail(log_path)}")
    finally:
        stop.set()
        for t in churners:
            t.join()
        close_all(held)
        if proc.poll() is None:
            proc.kill()
            proc.wait()


failed = 0
started = time.monotonic()
for number in range(1, rounds + 1):
    round_start = time.monotonic()
    try:
        one_round(number)
        if os.environ.get("QOR_SIGTERM_VERBOSE"):
            print(f"round {number}: {time.monotonic() - round_start:.1f} s", flush=True)
    except Failed as e:
        failed += 1
        print(f"round {number}: {e}", flush=True)
    if number % 20 == 0:
        print(f"{number} rounds, {failed} failed, {time.monotonic() - started:.0f} s", flush=True)
print(f"rounds={rounds} failed={failed}", flush=True)
sys.exit(1 if failed else 0)
