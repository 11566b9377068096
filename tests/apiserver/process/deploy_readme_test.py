#!/usr/bin/env python3
"""Deploys qor from the README's "Deploying" section as written.

  deploy_readme_test.py <source root> <build folder> [README file]

The section's production example and its checklist are taken from the README
(README.md of the source root unless a file is given) by their markers:

  <!-- example: NAME PATH -->   a JSON file of the example, written to PATH
  <!-- deploy: file PATH -->    any other file of the example (qor.env, the unit)
  <!-- deploy: run -->          commands the operator runs, run with bash
  <!-- deploy: start -->        here the unit starts the server

each followed by an indented block. The test brings up what the example
names as the operator's own: a Redis with the example's password, a
PostgreSQL 15 that speaks TLS, the development control plane (qor-devplane)
behind mutual TLS as the coordinator and its nodes, and the test identity
provider (qor-idp) as the firm's login service and the model proxy. It
replaces only what the README names as the operator's: the paths under
/etc/qor (and the unit's and the binary's), the host names and ports of those
peers and of the listeners, the identity provider's and model proxy's
addresses, KEY (an API key the control plane knows) and EPOCH (the
coordinator's epoch); every secret is the README's own. Then it writes every
file, runs every "run" block in document order (a curl command that ends in
"# NNN" must answer NNN; it is asked again while the environment starts), and
at the "start" marker starts qor-apiserver as the unit's ExecStart with only
the unit's EnvironmentFile (and the system's trust store with the identity
provider's authority, as SSL_CERT_FILE). After the last block: a sign-in at
the identity provider and through the ingress, a chat over /ws, an upload and
a download, all over the ingress's TLS listener; then SIGTERM, which must end
the process with status 0.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = sys.argv[1]
BUILD = sys.argv[2]
README = sys.argv[3] if len(sys.argv) > 3 else os.path.join(ROOT, "README.md")
# The test timeout factor (docs/development.md): every bound below scales by it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
from testing.timeout.factor import FACTOR  # noqa: E402
SCALE = FACTOR
PYTHON = os.environ.get("QOR_PYTHON") or sys.executable


class Failure(Exception):
    pass


def fail(text):
    raise Failure(text)


# --- the README ---------------------------------------------------------------

def deploying_items(text):
    """[(kind, argument, block, line)] of the marked blocks of "## Deploying"."""
    lines = text.splitlines()
    try:
        start = lines.index("## Deploying")
    except ValueError:
        fail("README has no section '## Deploying'")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    items = []
    marker = re.compile(r"<!-- (example|deploy): (\S+)(?: (\S+))? -->")
    for i in range(start, end):
        m = marker.fullmatch(lines[i].strip())
        if not m:
            continue
        kind, first, second = m.groups()
        block = []
        j = i + 1
        while j < end and not lines[j].strip():
            j += 1
        while j < end and (lines[j].startswith("    ") or not lines[j].strip()):
            block.append(lines[j][4:])
            j += 1
        while block and not block[-1].strip():
            block.pop()
        text_block = "\n".join(block) + "\n"
        if kind == "example":
            if second:
                items.append(("file", second, text_block, i + 1))
        elif first == "file":
            if not second:
                fail(f"README line {i + 1}: a deploy file marker without a path")
            items.append(("file", second, text_block, i + 1))
        elif first in ("run", "start"):
            items.append((first, None, text_block, i + 1))
        else:
            fail(f"README line {i + 1}: unknown marker {m.group(0)}")
    return items


def env_file(text):
    """The variables of a systemd EnvironmentFile (NAME=value lines)."""
    out = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, sep, value = line.partition("=")
        if not sep:
            fail(f"not a NAME=value line in the environment file: {line}")
        out[name.strip()] = value.strip()
    return out


def unit_value(unit, key):
    values = [line.split("=", 1)[1].strip() for line in unit.splitlines()
              if line.strip().startswith(key + "=")]
    if len(values) != 1:
        fail(f"the unit has {len(values)} {key}= lines, not one")
    return values[0]


# --- processes and peers --------------------------------------------------------

def run(args, **kw):
    done = subprocess.run(args, capture_output=True, text=True, **kw)
    if done.returncode != 0:
        fail(f"{args if isinstance(args, str) else ' '.join(args)} failed: {done.stdout} {done.stderr}")
    return done.stdout


def free_port():
    return int(run(["bash", "-c", f'source "{ROOT}/scripts/lib/common.sh" && qor_free_port']).strip())


def wait_for(what, test, seconds, alive=None):
    deadline = time.monotonic() + seconds * SCALE
    while time.monotonic() < deadline:
        value = test()
        if value:
            return value
        if alive is not None and not alive():
            fail(f"{what}: the process ended")
        time.sleep(0.1)
    fail(f"{what}: not within {seconds * SCALE:.0f} s")


def openssl(*args):
    run(["openssl", *args])


class Pki:
    """A throw-away authority and the certificates it signs."""

    def __init__(self, folder, name):
        self.folder = folder
        self.cert = os.path.join(folder, f"{name}-ca.pem")
        self.key = os.path.join(folder, f"{name}-ca-key.pem")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-days", "30", "-subj", f"/CN={name} test CA", "-keyout", self.key, "-out", self.cert)

    def issue(self, name, sans, client=False):
        """(certificate, key) files of a leaf with the subject names `sans`."""
        key = os.path.join(self.folder, f"{name}-key.pem")
        csr = os.path.join(self.folder, f"{name}.csr")
        cert = os.path.join(self.folder, f"{name}.pem")
        ext = os.path.join(self.folder, f"{name}.ext")
        with open(ext, "w") as f:
            usage = "clientAuth" if client else "serverAuth"
            f.write(f"extendedKeyUsage={usage}\n")
            if sans:
                f.write("subjectAltName=" + ",".join(sans) + "\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", f"/CN={name}", "-keyout", key, "-out", csr)
        openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key,
                "-CAcreateserial", "-days", "30", "-extfile", ext, "-out", cert)
        return cert, key


class Stack:
    """The peers the deployment needs, stopped in reverse order."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="qor-deploy.")
        os.chmod(self.work, 0o755)
        self.stops = []

    def stop(self):
        for stop in reversed(self.stops):
            try:
                stop()
            except Exception as e:  # a stop that fails must not hide the others
                print(f"stopping: {e}", file=sys.stderr)
        shutil.rmtree(self.work, ignore_errors=True)

    def spawn(self, name, args, env=None, cwd=None):
        out = open(os.path.join(self.work, f"{name}.out"), "w")
        err = open(os.path.join(self.work, f"{name}.err"), "w")
        proc = subprocess.Popen(args, stdout=out, stderr=err, env=env, cwd=cwd,
                                start_new_session=True)

        def stop():
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=30 * SCALE)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.stops.append(stop)
        return proc

    def output(self, name, stream="out"):
        try:
            with open(os.path.join(self.work, f"{name}.{stream}"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def redis(self, password):
        port = free_port()
        folder = os.path.join(self.work, "redis")
        os.makedirs(folder)
        run(["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--save", "",
             "--appendonly", "no", "--dir", folder, "--daemonize", "yes",
             "--pidfile", os.path.join(folder, "redis.pid"),
             "--logfile", os.path.join(folder, "redis.log"), "--requirepass", password])

        def stop():
            try:
                with open(os.path.join(folder, "redis.pid")) as f:
                    pid = int(f.read())
                os.kill(pid, signal.SIGTERM)
                for _ in range(200):
                    os.kill(pid, 0)
                    time.sleep(0.05)
            except (OSError, ValueError):
                pass
        self.stops.append(stop)
        env = dict(os.environ, REDISCLI_AUTH=password)
        wait_for("redis", lambda: subprocess.run(
            ["redis-cli", "-p", str(port), "ping"], capture_output=True, text=True,
            env=env).stdout.strip() == "PONG", 10)
        return port

    def postgres(self, ca):
        """A PostgreSQL cluster on 127.0.0.1 (and ::1) with TLS: its superuser
        postgres may connect without a password, every other role with
        its password over TLS only. Returns (port, bin folder)."""
        bins = sorted(d for d in os.listdir("/usr/lib/postgresql") if d.replace(".", "").isdigit())
        if not bins:
            fail("no PostgreSQL in /usr/lib/postgresql")
        pg_bin = f"/usr/lib/postgresql/{bins[-1]}/bin"
        folder = os.path.join(self.work, "pg")
        os.makedirs(folder)
        as_postgres = []
        if os.geteuid() == 0:
            shutil.chown(folder, "postgres", "postgres")
            as_postgres = ["runuser", "-u", "postgres", "--"]
        cert, key = ca.issue("db-server", ["DNS:localhost", "IP:127.0.0.1"])
        for name, path in (("server.crt", cert), ("server.key", key)):
            shutil.copy(path, os.path.join(folder, name))
            os.chmod(os.path.join(folder, name), 0o600)
            if as_postgres:
                shutil.chown(os.path.join(folder, name), "postgres", "postgres")
        data = os.path.join(folder, "data")
        run([*as_postgres, f"{pg_bin}/initdb", "--no-sync", "-D", data, "-U", "postgres",
             "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8"], cwd=folder)
        with open(os.path.join(data, "pg_hba.conf"), "w") as f:
            f.write("local all all trust\n"
                    "host all postgres 127.0.0.1/32 trust\n"
                    "host all postgres ::1/128 trust\n"
                    "hostssl all all 127.0.0.1/32 scram-sha-256\n"
                    "hostssl all all ::1/128 scram-sha-256\n")
        port = free_port()
        options = (f"-c listen_addresses=localhost -p {port} -k {folder} -c fsync=off "
                   f"-c ssl=on -c ssl_cert_file={folder}/server.crt "
                   f"-c ssl_key_file={folder}/server.key")
        run([*as_postgres, f"{pg_bin}/pg_ctl", "-D", data, "-l", os.path.join(folder, "log"),
             "-w", "-t", "60", "-o", options, "start"], cwd=folder)
        self.stops.append(lambda: subprocess.run(
            [*as_postgres, f"{pg_bin}/pg_ctl", "-D", data, "-m", "immediate", "stop"],
            cwd=folder, capture_output=True))
        return port, pg_bin


# --- the run blocks -------------------------------------------------------------

EXPECT = r'''
qor_expect() {
  local want=$1 got="" tries=0
  shift
  while :; do
    got="$("$@" -sS -o "$QOR_BODY" -w '%{http_code}' --max-time 60 2>"$QOR_BODY.err")" || true
    [ "$got" = "$want" ] && break
    tries=$((tries + 1))
    if [ "$tries" -ge "$QOR_TRIES" ]; then
      echo "FAIL: answered ${got:-nothing}, not $want: $(head -c 400 "$QOR_BODY") $(cat "$QOR_BODY.err")" >&2
      exit 1
    fi
    sleep 0.5
  done
  echo "  $want ${*: -1}"
}
'''


def shell_lines(block):
    """[(first line, last line, comment column)] of the block's commands,
    as bash reads them: a command goes on after a trailing backslash and
    inside quotes; the column is where its "#" comment starts, if any."""
    lines = block.splitlines()
    out = []
    start = 0
    quote = None
    for number, line in enumerate(lines):
        comment = None
        i = 0
        while i < len(line):
            c = line[i]
            if quote == "'":
                if c == "'":
                    quote = None
            elif c == "\\":
                i += 1
            elif quote == '"':
                if c == '"':
                    quote = None
            elif c in "'\"":
                quote = c
            elif c == "#" and (i == 0 or line[i - 1] in " \t"):
                comment = i
                break
            i += 1
        if quote is None and not (comment is None and line.endswith("\\")):
            out.append((start, number, comment))
            start = number + 1
    if quote is not None:
        fail(f"a quote is left open in: {block}")
    return out


def runnable(block):
    """The block as a bash script: a command that begins with "curl " and
    ends in a comment "# NNN ..." runs under qor_expect NNN, which passes
    when curl reports the status NNN."""
    lines = block.splitlines()
    for first, last, comment in shell_lines(block):
        if comment is None:
            continue
        status = re.match(r"#\s*(\d{3})\b", lines[last][comment:])
        if lines[first].startswith("curl ") and status:
            lines[last] = lines[last][:comment].rstrip()
            lines[first] = f"qor_expect {status.group(1)} " + lines[first]
    return "\n".join(lines) + "\n"


def run_block(block, line, env, work):
    script = "set -euo pipefail\n" + EXPECT + runnable(block)
    path = os.path.join(work, f"block-{line}.sh")
    with open(path, "w") as f:
        f.write(script)
    print(f"README line {line}:")
    for text in block.splitlines():
        print(f"  | {text}")
    done = subprocess.run(["bash", path], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=600 * SCALE)
    sys.stdout.write(done.stdout)
    if done.returncode != 0:
        fail(f"the commands after README line {line} failed (exit {done.returncode}): "
             f"{done.stderr[-2000:]}")


# --- the deployment -------------------------------------------------------------

def deploy(stack):
    with open(README) as f:
        items = deploying_items(f.read())
    files = {path: (text, line) for kind, path, text, line in items if kind == "file"}
    if not any(kind == "start" for kind, *_ in items):
        fail("the Deploying section has no '<!-- deploy: start -->' step")
    units = [p for p in files if p.endswith(".service")]
    if len(units) != 1:
        fail(f"expected one systemd unit among the example's files, found {units}")
    unit = files[units[0]][0]
    config_path = unit_value(unit, "ExecStart").split("--config", 1)[-1].split()[0]
    env_path = unit_value(unit, "EnvironmentFile").lstrip("-")
    for path in (config_path, env_path):
        if path not in files:
            fail(f"the unit names {path}, which the Deploying section does not give")
    config = json.loads(files[config_path][0])
    variables = env_file(files[env_path][0])

    def json_file(variable):
        if variable not in variables:
            fail(f"{env_path} does not set {variable}")
        if variables[variable] not in files:
            fail(f"{variable} names {variables[variable]}, which the Deploying section does not give")
        return json.loads(files[variables[variable]][0])

    vornix = json_file("QOR_VORNIX_CONFIG")
    accounts = json_file("QOR_ACCOUNT_CONFIG")
    agent = json_file("QOR_AGENT_CONFIG")
    json_file("QOR_ENVIRONMENT_FILES_CONFIG")

    work = stack.work
    etc = os.path.join(work, "etc")
    subs = []  # (regex, replacement), applied in order to every file and block

    def literal(old, new):
        subs.append((re.escape(old), new))

    # Paths: everything under /etc, the binary.
    literal("/etc/qor/", etc + "/qor/")
    literal("/etc/systemd/system/", etc + "/systemd/")
    binary = unit_value(unit, "ExecStart").split()[0]
    literal(binary, os.path.join(BUILD, "src/apiserver/process/qor-apiserver"))

    def substituted(text):
        # What one replacement put in is not looked at by the next: a new
        # port may well equal an old one.
        placed = []
        for old, new in subs:
            def place(_, new=new):
                placed.append(new)
                return f"\0{len(placed) - 1}\0"
            text = re.sub(old, place, text)
        return re.sub(r"\0(\d+)\0", lambda m: placed[int(m.group(1))], text)

    def etc_path(path):
        return substituted(path)

    # Redis, with the password of the README's URL.
    redis_urls = {config["discovery"]["redis_url"], config["ingress_control"]["redis_url"],
                  agent["embedded"]["redis_url"]}
    hosts = {(u.hostname, u.port or 6379, u.password) for u in map(urllib.parse.urlsplit, redis_urls)}
    if len(hosts) != 1:
        fail(f"the example uses more than one Redis: {sorted(map(str, hosts))}")
    redis_host, redis_port, redis_password = hosts.pop()
    if not redis_password:
        fail("the example's Redis has no password")
    port = stack.redis(redis_password)
    literal(f"{redis_host}:{redis_port}", f"127.0.0.1:{port}")
    literal(f"-h {redis_host} -p {redis_port}", f"-h 127.0.0.1 -p {port}")

    # Certificates at the paths the files name.
    pki_dir = os.path.join(work, "pki")
    os.makedirs(pki_dir)
    os.makedirs(os.path.join(etc, "qor"))
    os.makedirs(os.path.join(etc, "systemd"))
    control = Pki(pki_dir, "control")
    server_name = config["server_name"]
    coordinator_cert, coordinator_key = control.issue("coordinator", [f"DNS:{server_name}"])
    client_cert, client_key = control.issue("client", [], client=True)
    copies = [(control.cert, config["ca"]), (client_cert, config["certificate"]),
              (client_key, config["private_key"])]
    tls = config["ingress_control"]["tls"]
    copies += [(control.cert, tls["ca"]), (client_cert, tls["certificate"]),
               (client_key, tls["private_key"])]
    # The trusted peers' identities: the control plane plays every role.
    copies += [(coordinator_cert, path) for path in tls.get("peers", {}).values()]
    if tls["server_name"] != server_name:
        fail("the API server and the ingress name the coordinator differently")
    ingress_ca = Pki(pki_dir, "ingress")
    hosts_served = ["DNS:localhost", "IP:127.0.0.1"]
    ingress_cert, ingress_key = ingress_ca.issue("ingress", hosts_served)
    copies += [(ingress_cert, variables["QOR_DATA_PLANE_INGRESS_TLS_CERT"]),
               (ingress_key, variables["QOR_DATA_PLANE_INGRESS_TLS_KEY"])]
    db_ca = Pki(pki_dir, "db")
    copies.append((db_ca.cert, accounts["database_ca_file"]))
    for source, target in copies:
        shutil.copy(source, etc_path(target))

    # PostgreSQL over TLS at the address of the example's database URL.
    database_url = variables.get(accounts["database_url_env"])
    if not database_url:
        fail(f"{env_path} does not set {accounts['database_url_env']}")
    db = urllib.parse.urlsplit(database_url)
    pg_port, pg_bin = stack.postgres(db_ca)
    literal(f"{db.hostname}:{db.port or 5432}", f"localhost:{pg_port}")

    # The control plane, behind mutual TLS, as the discovery record names it.
    key = os.urandom(16).hex()
    with open(os.path.join(work, "api-keys.json"), "w") as f:
        json.dump({key: {"tenant_id": vornix["tenant"], "administrator": True}}, f)
    devplane = stack.spawn("devplane", [
        os.path.join(BUILD, "testing/devplane/qor-devplane"), "--listen", "127.0.0.1:0",
        "--api-keys", os.path.join(work, "api-keys.json"), "--start-delay-ms", "300",
        "--nodes", "2", "--relay", "--tls-ca", control.cert, "--tls-cert", coordinator_cert,
        "--tls-key", coordinator_key])
    printed = wait_for("qor-devplane", lambda: re.search(
        r"address=(\S+)\nepoch=(\d+)\n", stack.output("devplane")), 30, lambda: devplane.poll() is None)
    devplane_address, epoch = printed.group(1), printed.group(2)
    records = re.findall(r'"address":"https?://([^"/]+)/?"', "".join(
        text for kind, _, text, _ in items if kind == "run"))
    if len(set(records)) != 1:
        fail(f"the Deploying section's commands write no single coordinator address: {records}")
    literal(records[0], devplane_address)
    subs.append((r"(?<![\w-])KEY(?![\w-])", key))
    subs.append((r"(?<![\w-])EPOCH(?![\w-])", epoch))

    # The firm's login service and the model proxy.
    idp_env = dict(os.environ, QOR_IDP_CLIENT_SECRET=variables["BRIXEL_OAUTH_CLIENT_SECRET"],
                   QOR_IDP_MODEL_ADMIN_KEY=variables[accounts["litellm"]["admin_key_env"]])
    idp = stack.spawn("idp", [
        os.path.join(BUILD, "testing/idp/qor-idp"), "--client-id", variables["BRIXEL_OAUTH_CLIENT_ID"],
        "--issuer", variables["QOR_BRIXEL_ID_TOKEN_ISSUER"]], env=idp_env)
    wait_for("qor-idp", lambda: "authorize_url=" in stack.output("idp"), 30, lambda: idp.poll() is None)
    idp_values = dict(line.split("=", 1) for line in stack.output("idp").splitlines() if "=" in line)
    literal(variables["QOR_BRIXEL_OAUTH_BASE_URL"], idp_values["oauth_base_url"])
    literal(accounts["litellm"]["management_url"], idp_values["model_proxy_url"])
    trust = os.path.join(work, "trust.pem")
    with open(trust, "w") as out:
        for path in ("/etc/ssl/certs/ca-certificates.crt", idp_values["ca_certificate"]):
            if os.path.exists(path):
                with open(path) as f:
                    out.write(f.read())

    # The listeners, each on a free loopback port; the agent-session host.
    listeners = {
        "api": config["listen"],
        "tls": variables.get("QOR_DATA_PLANE_INGRESS_TLS_BIND"),
        "plain": variables.get("QOR_DATA_PLANE_INGRESS_PLAIN_BIND"),
        "health": variables.get("QOR_DATA_PLANE_INGRESS_HEALTH_BIND"),
    }
    ports = {}
    for name, address in listeners.items():
        if not address:
            fail(f"{env_path} leaves the {name} listener's address to its default")
        old = address.rsplit(":", 1)[1]
        ports[name] = free_port()
        subs.append((rf"(?<![\w.])(?:0\.0\.0\.0|127\.0\.0\.1):{old}(?!\d)", f"127.0.0.1:{ports[name]}"))
    for host in vornix["allowed_hosts"]:
        literal(host, "localhost")

    # The files, then the commands in order; the server at the start step.
    for path, (text, line) in files.items():
        with open(etc_path(path), "w") as f:
            f.write(substituted(text))
        print(f"README line {line}: wrote {path}")
    block_env = dict(os.environ, QOR_BODY=os.path.join(work, "body"),
                     QOR_TRIES=str(int(60 * SCALE)))
    block_env["PATH"] = pg_bin + ":" + block_env.get("PATH", "/usr/bin:/bin")
    server = None
    for kind, _, text, line in items:
        if kind == "run":
            run_block(substituted(text), line, block_env, work)
            if server is not None and server.poll() is not None:
                fail(f"qor-apiserver ended: {stack.output('apiserver', 'err')[-2000:]}")
        elif kind == "start":
            server_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SSL_CERT_FILE": trust}
            with open(etc_path(env_path)) as f:
                server_env.update(env_file(f.read()))
            command = substituted(unit_value(unit, "ExecStart")).split()
            print(f"README line {line}: starting {' '.join(command)}")
            server = stack.spawn("apiserver", command, env=server_env)
            for event in ("qor-apiserver listening", "Data Plane Ingress serving"):
                wait_for(f"the log line {event!r}",
                         lambda: event in stack.output("apiserver"), 60,
                         lambda: server.poll() is None)
    if server is None:
        fail("the server was never started")
    return server, ports, idp_values, accounts, ingress_ca.cert


def sessions(stack, ports, idp_values, accounts, ca):
    """A sign-in, a chat over /ws, an upload and a download, over TLS."""
    base = f"https://localhost:{ports['tls']}"
    answer = run(["curl", "-sS", "--max-time", "60", "--cacert", idp_values["ca_certificate"],
                  idp_values["authorize_url"]])
    code = json.loads(answer)["code"]
    login = run(["curl", "-sS", "--max-time", "60", "--cacert", ca, "-H", "content-type: application/json",
                 "-d", json.dumps({"authorizationCode": code,
                                   "agreementVersion": accounts["agreement_version"]}),
                 f"{base}/api/v1/auth/brixel/login"])
    try:
        token = json.loads(login)["token"]
    except (ValueError, KeyError):
        fail(f"the sign-in answered {login}")
    print("signed in")
    ws = [PYTHON, os.path.join(ROOT, "scripts/session-ws"), "--cacert", ca,
          "--seconds", str(int(120 * SCALE))]
    chat = run(ws + [f"wss://localhost:{ports['tls']}/ws", token, json.dumps(
        {"type": "req", "id": "c1", "method": "chat.send",
         "params": {"session_id": "s1", "text": "hello"}})])
    if "echo: hello" not in chat:
        fail(f"the chat over /ws answered {chat}")
    print("chatted over /ws")
    readme = os.path.join(ROOT, "README.md")
    uploaded = run(["curl", "-sS", "--max-time", "60", "--cacert", ca, "-H", f"Authorization: Bearer {token}",
                    "-F", f"file=@{readme}", f"{base}/file-api/upload"])
    if '"ok":true' not in uploaded:
        fail(f"the upload answered {uploaded}")
    print("uploaded")
    url = run(ws + ["--field", "download_url", f"wss://localhost:{ports['tls']}/ws", token, json.dumps(
        {"type": "req", "id": "d1", "method": "chat.send",
         "params": {"session_id": "s1", "text": "download README.md"}})]).strip()
    copy = os.path.join(stack.work, "README.copy")
    status = run(["curl", "-sS", "--max-time", "60", "--cacert", ca, "-o", copy, "-w", "%{http_code}",
                  "-H", f"Authorization: Bearer {token}", base + url])
    with open(copy, "rb") as a, open(readme, "rb") as b:
        if status != "200" or a.read() != b.read():
            fail(f"the download answered {status}, not the uploaded file")
    print("downloaded")


def main():
    stack = Stack()
    server = None
    try:
        server, ports, idp_values, accounts, ca = deploy(stack)
        sessions(stack, ports, idp_values, accounts, ca)
        server.send_signal(signal.SIGTERM)
        status = server.wait(timeout=120 * SCALE)
        if status != 0:
            fail(f"qor-apiserver exited with {status} at SIGTERM")
        print("PASS")
        return 0
    except (Failure, subprocess.TimeoutExpired) as e:
        print(f"FAIL: {e}")
        for name in ("apiserver", "devplane", "idp"):
            for stream in ("err", "out"):
                text = stack.output(name, stream)
                if text:
                    print(f"--- {name} {stream} (end):\n{text[-3000:]}")
        print(f"FAIL: {e}")
        return 1
    finally:
        stack.stop()


if __name__ == "__main__":
    sys.exit(main())
