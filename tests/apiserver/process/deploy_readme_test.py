#!/usr/bin/env python3
"""Deploys qor from the deployment guide as written.

  deploy_readme_test.py <source root> <build folder> [guide file]

The guide's production example, its checklist and its trial with the
stand-ins are taken from the guide (docs/deploying.md of the source root
unless a file is given) by their markers:

  <!-- example: NAME PATH -->   a JSON file of the example, written to PATH
  <!-- deploy: file PATH -->    any other file of the example (qor.env, the unit)
  <!-- deploy: run -->          commands the operator runs, run with bash
  <!-- deploy: start -->        here the unit starts the server
  <!-- trial: STEP -->          a step of the trial (TRIAL_STEPS)

each followed by an indented block. The test brings up what the example
names as the operator's own, a Redis with the example's password and a
PostgreSQL 15 that speaks TLS, and follows the trial for the rest: its
certificates from a throw-away CA, its API-key file, the development control
plane (qor-devplane) behind mutual TLS as the coordinator and its nodes and
the test identity provider (qor-idp) as the firm's login service and the
model proxy, each started by the trial's command, and its trust file. It
replaces only what the guide names as the operator's: the paths under
/etc/qor (and the unit's and the binary's), the host names and ports of those
peers and of the listeners, the unit's user and group, KEY (the key of the
trial's API-key file), EPOCH (the coordinator's epoch) and the words the
stand-ins' output fills in (CA_CERTIFICATE, AUTHORIZE_URL, CODE); every
secret is the guide's own. Then it writes every file, runs every "run" block
in document order (a curl command that ends in "# NNN" must answer NNN; it is
asked again while the environment starts), and at the "start" marker starts
qor-apiserver as the unit's ExecStart with only the unit's EnvironmentFile,
confined as the unit confines it (harden_command: under systemd where it
runs, else as far as this process can apply the unit's settings itself).
After the last block: the trial's sign-in and its user's session as the
trial writes it (a chat over /ws, an upload and its download, whose sum must
be the file's), all over the ingress's TLS listener; the health listener's
/metrics, which `promtool check metrics` must find clean; then SIGTERM, which
must end the process with status 0 and log the stop's two lines (its begin,
naming the signal, and its end).
"""
import grp
import json
import os
import pwd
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
GUIDE = sys.argv[3] if len(sys.argv) > 3 else os.path.join(ROOT, "docs/deploying.md")
GUIDE_NAME = os.path.relpath(GUIDE, ROOT)
# The test timeout factor (docs/development.md): every bound below scales by it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
from testing.timeout.factor import FACTOR  # noqa: E402
SCALE = FACTOR


class Failure(Exception):
    pass


def fail(text):
    raise Failure(text)


# --- the guide ----------------------------------------------------------------

def deploying_items(text):
    """[(kind, argument, block, line)] of the guide's marked blocks."""
    lines = text.splitlines()
    start, end = 0, len(lines)
    items = []
    marker = re.compile(r"<!-- (example|deploy|trial): (\S+)(?: (\S+))? -->")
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
        if kind == "trial":
            if first not in TRIAL_STEPS or second:
                fail(f"{GUIDE_NAME}:{i + 1}: unknown marker {m.group(0)}")
            items.append(("trial", first, text_block, i + 1))
        elif kind == "example":
            if second:
                items.append(("file", second, text_block, i + 1))
        elif first == "file":
            if not second:
                fail(f"{GUIDE_NAME}:{i + 1}: a deploy file marker without a path")
            items.append(("file", second, text_block, i + 1))
        elif first in ("run", "start"):
            items.append((first, None, text_block, i + 1))
        else:
            fail(f"{GUIDE_NAME}:{i + 1}: unknown marker {m.group(0)}")
    return items


# The trial's steps, each a marked block of the guide.
TRIAL_STEPS = ("stand-ins", "certificates", "api-keys", "devplane", "idp", "trust", "sign-in",
               "session")
# Where the trial makes the database server's certificate and key: in the
# trial's own folder, out of /etc/qor.
DB_CERT = "/etc/qor-trial/db-server.pem"
DB_KEY = "/etc/qor-trial/db-server-key.pem"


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


def all_searchable(path):
    """Whether every folder from / down to `path` may be searched by anyone."""
    path = os.path.realpath(path)
    while True:
        try:
            if not os.stat(path).st_mode & 0o001:
                return False
        except OSError:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


class Stack:
    """The peers the deployment needs, stopped in reverse order."""

    def __init__(self):
        # The server's account must reach the test's root (its binary and
        # files): a temporary folder under a private home would not do.
        parent = tempfile.gettempdir()
        if not all_searchable(parent):
            parent = "/tmp"
        self.work = tempfile.mkdtemp(prefix="qor-deploy.", dir=parent)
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

    def postgres(self, cert, key, password):
        """A PostgreSQL cluster on 127.0.0.1 (and ::1) with TLS, with the
        server certificate `cert` and its key: every role, its superuser
        postgres (with `password`) included, signs in with its password over
        TLS only. Returns (port, bin folder)."""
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
        for name, path in (("server.crt", cert), ("server.key", key)):
            shutil.copy(path, os.path.join(folder, name))
            os.chmod(os.path.join(folder, name), 0o600)
            if as_postgres:
                shutil.chown(os.path.join(folder, name), "postgres", "postgres")
        data = os.path.join(folder, "data")
        pwfile = os.path.join(folder, "postgres-password")
        with open(pwfile, "w") as f:
            f.write(password + "\n")
        os.chmod(pwfile, 0o600)
        if as_postgres:
            shutil.chown(pwfile, "postgres", "postgres")
        run([*as_postgres, f"{pg_bin}/initdb", "--no-sync", "-D", data, "-U", "postgres",
             "--pwfile", pwfile, "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8"],
            cwd=folder)
        os.unlink(pwfile)
        # Local sockets for pg_ctl alone; over the network TLS and a password,
        # as the guide's step 5 says.
        with open(os.path.join(data, "pg_hba.conf"), "w") as f:
            f.write("local all all trust\n"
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
    print(f"{GUIDE_NAME}:{line}:")
    for text in block.splitlines():
        print(f"  | {text}")
    done = subprocess.run(["bash", path], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=600 * SCALE)
    sys.stdout.write(done.stdout)
    if done.returncode != 0:
        fail(f"the commands after {GUIDE_NAME}:{line} failed (exit {done.returncode}): "
             f"{done.stderr[-2000:]}")
    return done.stdout


# --- the deployment -------------------------------------------------------------

def deploy(stack):
    with open(GUIDE) as f:
        items = deploying_items(f.read())
    files = {path: (text, line) for kind, path, text, line in items if kind == "file"}
    if not any(kind == "start" for kind, *_ in items):
        fail(f"{GUIDE_NAME} has no '<!-- deploy: start -->' step")
    units = [p for p in files if p.endswith(".service")]
    if len(units) != 1:
        fail(f"expected one systemd unit among the example's files, found {units}")
    unit = files[units[0]][0]
    config_path = unit_value(unit, "ExecStart").split("--config", 1)[-1].split()[0]
    env_path = unit_value(unit, "EnvironmentFile").lstrip("-")
    for path in (config_path, env_path):
        if path not in files:
            fail(f"the unit names {path}, which {GUIDE_NAME} does not give")
    config = json.loads(files[config_path][0])
    variables = env_file(files[env_path][0])

    def json_file(variable):
        if variable not in variables:
            fail(f"{env_path} does not set {variable}")
        if variables[variable] not in files:
            fail(f"{variable} names {variables[variable]}, which {GUIDE_NAME} does not give")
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

    # Paths: everything under /etc, the folder the binaries are installed
    # into (the test's own, readable by the account the server runs as
    # wherever the checkout sits) and the build folder they come from.
    subs.append((r"/etc/qor(?![\w.-])", etc + "/qor"))
    subs.append((r"/etc/qor-trial(?![\w.-])", etc + "/qor-trial"))
    literal("/etc/systemd/system/", etc + "/systemd/")
    bin_dir = os.path.join(work, "usr/local/bin")
    os.makedirs(bin_dir)
    for d in (os.path.join(work, "usr"), os.path.join(work, "usr/local"), bin_dir):
        os.chmod(d, 0o755)
    literal("/usr/local/bin/", bin_dir + "/")
    subs.append((r"(?<![\w/.-])build/dev/", os.path.realpath(BUILD) + "/"))
    binary = unit_value(unit, "ExecStart").split()[0]
    if not binary.startswith("/usr/local/bin/"):
        fail(f"the unit runs {binary}, not a binary the checklist installs into /usr/local/bin")
    block_env_path = bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")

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

    # Redis, with the password of the guide's URL.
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

    # The trial's blocks: each once, run or started where the operator would.
    trial = {}
    for kind, step, text, line in items:
        if kind == "trial":
            if step in trial:
                fail(f"{GUIDE_NAME}:{line}: a second trial step {step}")
            trial[step] = (text, line)
    missing = [step for step in TRIAL_STEPS if step not in trial]
    if missing:
        fail(f"{GUIDE_NAME} lacks the trial steps {missing}")
    block_env = dict(os.environ, QOR_BODY=os.path.join(work, "body"),
                     QOR_TRIES=str(int(60 * SCALE)), PATH=block_env_path)

    # The unit's user and group: the account the test runs the server as.
    user, group = service_account()
    literal(f"root:{unit_value(unit, 'Group')}", f"{owner_of_files()}:{group}")

    # The stand-ins, installed as the trial says; certificates from its
    # throw-away CA, at the paths the files name.
    run_block(substituted(trial["stand-ins"][0]), trial["stand-ins"][1], block_env, work)
    os.makedirs(os.path.join(etc, "qor"))
    os.makedirs(os.path.join(etc, "systemd"))
    run_block(substituted(trial["certificates"][0]), trial["certificates"][1], block_env, work)
    tls = config["ingress_control"]["tls"]
    if tls["server_name"] != config["server_name"]:
        fail("the API server and the ingress name the coordinator differently")
    needed = [config["ca"], config["certificate"], config["private_key"], tls["ca"],
              tls["certificate"], tls["private_key"], *tls.get("peers", {}).values(),
              variables["QOR_DATA_PLANE_INGRESS_TLS_CERT"], variables["QOR_DATA_PLANE_INGRESS_TLS_KEY"],
              accounts["database_ca_file"], DB_CERT, DB_KEY]
    for path in needed:
        if not os.path.isfile(etc_path(path)):
            fail(f"the trial's certificates do not make {path}")

    # PostgreSQL over TLS at the address of the example's database URL.
    database_url = variables.get(accounts["database_url_env"])
    if not database_url:
        fail(f"{env_path} does not set {accounts['database_url_env']}")
    db = urllib.parse.urlsplit(database_url)
    admin = [re.search(r"\bPGPASSWORD=(\S+)", text) for kind, _, text, _ in items if kind == "run"]
    admin = [m.group(1) for m in admin if m]
    if len(admin) != 1:
        fail(f"{GUIDE_NAME} gives the database administrator's password {len(admin)} times, "
             "not once (PGPASSWORD= in step 5)")
    pg_port, pg_bin = stack.postgres(etc_path(DB_CERT), etc_path(DB_KEY), admin[0])
    literal(f"{db.hostname}:{db.port or 5432}", f"localhost:{pg_port}")

    # The control plane, behind mutual TLS, with the trial's API-key file.
    run_block(substituted(trial["api-keys"][0]), trial["api-keys"][1], block_env, work)
    devplane_text = substituted(trial["devplane"][0])
    keys_file = re.search(r"--api-keys\s+(\S+)", devplane_text)
    listen = re.search(r"--listen\s+(\S+)", devplane_text)
    if not keys_file or not listen:
        fail("the trial's qor-devplane command has no --api-keys or --listen")
    with open(keys_file.group(1)) as f:
        keys = json.load(f)
    if len(keys) != 1 or next(iter(keys.values())).get("tenant_id") != vornix["tenant"]:
        fail(f"the trial's API-key file does not hold one key of the tenant {vornix['tenant']}: {keys}")
    key = next(iter(keys))
    devplane_text = devplane_text.replace(listen.group(0), f"--listen 127.0.0.1:{free_port()}")
    print(f"{GUIDE_NAME}:{trial['devplane'][1]}: starting {devplane_text.strip()}")
    devplane = stack.spawn("devplane", ["bash", "-c", "exec env " + devplane_text],
                           env=dict(os.environ, PATH=block_env_path))
    printed = wait_for("qor-devplane", lambda: re.search(
        r"address=(\S+)\nepoch=(\d+)\n", stack.output("devplane")), 30, lambda: devplane.poll() is None)
    devplane_address, epoch = printed.group(1), printed.group(2)
    records = re.findall(r'"address":"https?://([^"/]+)/?"', "".join(
        text for kind, _, text, _ in items if kind == "run"))
    if len(set(records)) != 1:
        fail(f"the commands of {GUIDE_NAME} write no single coordinator address: {records}")
    literal(records[0], devplane_address)
    subs.append((r"(?<![\w-])KEY(?![\w-])", key))
    subs.append((r"(?<![\w-])EPOCH(?![\w-])", epoch))

    # The firm's login service and the model proxy, by the trial's command.
    idp_text = substituted(trial["idp"][0])
    print(f"{GUIDE_NAME}:{trial['idp'][1]}: starting {idp_text.strip()}")
    idp = stack.spawn("idp", ["bash", "-c", "exec env " + idp_text],
                      env=dict(os.environ, PATH=block_env_path))
    wait_for("qor-idp", lambda: "authorize_url=" in stack.output("idp"), 30, lambda: idp.poll() is None)
    idp_values = dict(line.split("=", 1) for line in stack.output("idp").splitlines() if "=" in line)
    # The two settings the trial says to change.
    literal(variables["QOR_BRIXEL_OAUTH_BASE_URL"], idp_values["oauth_base_url"])
    literal(accounts["litellm"]["management_url"], idp_values["model_proxy_url"])
    for word, value in (("CA_CERTIFICATE", idp_values["ca_certificate"]),
                        ("AUTHORIZE_URL", idp_values["authorize_url"])):
        subs.append((rf"(?<![\w-]){word}(?![\w-])", value))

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
        if name == "tls":
            for host in vornix["allowed_hosts"]:  # https://HOST:PORT and curl's --resolve HOST:PORT:…
                literal(f"{host}:{old}", f"localhost:{ports[name]}")
    for host in vornix["allowed_hosts"]:
        literal(host, "localhost")

    # The files, the trial's trust file, then the commands in order; the
    # server at the start step.
    for path, (text, line) in files.items():
        with open(etc_path(path), "w") as f:
            f.write(substituted(text))
        print(f"{GUIDE_NAME}:{line}: wrote {path}")
    run_block(substituted(trial["trust"][0]), trial["trust"][1], block_env, work)
    block_env["PATH"] = pg_bin + ":" + block_env.get("PATH", "/usr/bin:/bin")
    server = None
    for kind, _, text, line in items:
        if kind == "run":
            run_block(substituted(text), line, block_env, work)
            if server is not None and server.poll() is not None:
                fail(f"qor-apiserver ended: {stack.output('apiserver', 'err')[-2000:]}")
        elif kind == "start":
            check_key_files(etc_path("/etc/qor"), etc_path("/etc/qor-trial"), substituted,
                            [config, agent, vornix, accounts], variables)
            with open(etc_path(env_path)) as f:
                server_env = env_file(f.read())
            if "SSL_CERT_FILE" not in server_env:
                fail(f"{env_path} does not name the trial's trust file as SSL_CERT_FILE")
            command = substituted(unit_value(unit, "ExecStart")).split()
            if not os.access(command[0], os.X_OK):
                fail(f"{command[0]} is not there: the checklist's install did not put it there")
            confined, applied, stop = harden_command(unit, command, etc_path(env_path), user, group,
                                                     work)
            print(f"{GUIDE_NAME}:{line}: starting {' '.join(command)}; "
                  f"the unit's settings applied: {applied}")
            server = stack.spawn("apiserver", confined,
                                 env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **server_env})
            for event in ("qor-apiserver listening", "Data Plane Ingress serving"):
                wait_for(f"the log line {event!r}",
                         lambda: event in stack.output("apiserver"), 60,
                         lambda: server.poll() is None)
            if "without systemd" in applied:
                check_confined(server.pid, applied, user)
    if server is None:
        fail("the server was never started")
    return (server, stop), ports, trial, substituted, block_env


# --- the unit's confinement -----------------------------------------------------

def service_account():
    """(user, group) the server runs as: an unprivileged account when this
    test runs as root (as the unit's User= would be), else this process's own."""
    if os.geteuid() == 0:
        for name in ("nobody",):
            try:
                entry = pwd.getpwnam(name)
                return name, grp.getgrgid(entry.pw_gid).gr_name
            except KeyError:
                pass
        fail("no unprivileged account 'nobody' to run the server as")
    return pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name


def owner_of_files():
    """The owner the guide's chown gives the files: root where the test may."""
    return "root" if os.geteuid() == 0 else pwd.getpwuid(os.getuid()).pw_name


def systemd_runs():
    done = subprocess.run(["systemctl", "is-system-running"], capture_output=True, text=True)
    return done.stdout.strip() in ("running", "degraded")


def service_settings(unit):
    """The unit's [Service] lines as (key, value), in order."""
    out, section = [], None
    for line in unit.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line:
            key, _, value = line.partition("=")
            out.append((key.strip(), value.strip()))
    return out


def probe(args):
    """"" when `args` runs and exits 0 here, else why not (its first words)."""
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=30 * SCALE)
    except OSError as e:
        return str(e)
    if done.returncode == 0:
        return ""
    words = (done.stderr.strip() or done.stdout.strip() or f"exit {done.returncode}")
    return words.splitlines()[0][:200]


def harden_command(unit, command, env_path, user, group, work):
    """The command line that runs `command` confined by the unit's settings,
    and a text naming the settings it applies and those it cannot. Under a
    running systemd: systemd-run with every [Service] setting of the unit (the
    account and the environment file replaced by the test's). Otherwise what
    this process can do itself: a private temporary folder as TMPDIR
    (PrivateTmp); as root, a mount namespace in which every mount is
    read-only but that folder (ProtectSystem=strict, PrivateTmp) and /home
    and /root are hidden (ProtectHome), then setpriv to the account, with
    no_new_privs (NoNewPrivileges) and empty capability sets
    (CapabilityBoundingSet=); as another user only no_new_privs. Each step is
    tried first: where this process may not take it (a chroot, whose root is
    no mount point, cannot make its mounts private; a container without
    CAP_SYS_ADMIN has no mount namespace; a kernel or policy may refuse
    no_new_privs or another account), the text says which setting was not
    applied and why, and the server runs without it. The other settings
    (RestrictAddressFamilies, MemoryDenyWriteExecute, the kernel and device
    protections) need systemd and are not applied then."""
    settings = service_settings(unit)
    if shutil.which("systemd-run") and systemd_runs():
        skip = {"ExecStart", "EnvironmentFile", "User", "Group", "Restart", "KillSignal"}
        args = ["systemd-run", "--wait", "--pipe", "--quiet", "--collect",
                f"--unit=qor-deploy-test-{os.getpid()}", "-p", f"User={user}", "-p", f"Group={group}",
                "-p", f"EnvironmentFile={env_path}"]
        for key, value in settings:
            if key not in skip:
                args += ["-p", f"{key}={value}"]
        return args + command, "all, by systemd-run", lambda proc: subprocess.run(
            ["systemctl", "kill", "--signal=SIGTERM", "--kill-whom=main",
             f"qor-deploy-test-{os.getpid()}"], capture_output=True)
    values = dict(settings)
    applied, missed = [], []
    private_tmp = os.path.join(work, "private-tmp")
    os.makedirs(private_tmp)
    os.chmod(private_tmp, 0o1777)
    prefix = []
    if os.geteuid() == 0:
        script = ["set -e"]
        mounts = []
        if values.get("PrivateTmp") == "yes":
            mounts.append(f'mount --bind "{private_tmp}" "{private_tmp}"')
        if values.get("ProtectSystem") == "strict":
            # Every mount read-only, the private temporary folder last so that
            # it stays writable.
            # /dev, /proc and /sys stay as they are, as under systemd.
            mounts.append("awk '{print $5}' /proc/self/mountinfo | sort -u | while read -r m; do "
                          'case "$m" in /dev|/dev/*|/proc|/proc/*|/sys|/sys/*) continue;; esac; '
                          f'[ "$m" = "{private_tmp}" ] || mount -o remount,bind,ro "$m"; '
                          "done")
        hidden = []
        if values.get("ProtectHome") == "yes":
            # Only the test's own folder must stay: the server is installed
            # there and reads its files from there.
            used = [os.path.realpath(work)]
            hidden = [d for d in ("/home", "/root", "/run/user") if os.path.isdir(d) and
                      not any(u == d or u.startswith(d + "/") for u in used)]
            for d in hidden:
                mounts.append(f'mount -t tmpfs -o ro,mode=0755 tmpfs "{d}"')
        mount_settings = [name for name, wanted in (
            ("PrivateTmp (its own mount)", values.get("PrivateTmp") == "yes"),
            ("ProtectSystem=strict", values.get("ProtectSystem") == "strict"),
            (f"ProtectHome ({', '.join(hidden) or 'nothing'} hidden)",
             values.get("ProtectHome") == "yes")) if wanted]
        namespace = []
        if mounts:
            # The whole sequence, tried in a namespace of its own first.
            why = probe(["unshare", "--mount", "--propagation", "private", "--",
                         "bash", "-c", "\n".join(["set -e", *mounts])])
            if why:
                missed.append(f"{', '.join(mount_settings)} (unshare --mount: {why})")
            else:
                script += mounts
                applied += mount_settings
                namespace = ["unshare", "--mount", "--propagation", "private", "--"]
        drop = ["setpriv", f"--reuid={user}", f"--regid={group}", "--clear-groups"]
        drop_names = ["User/Group"]
        if values.get("NoNewPrivileges") == "yes":
            drop.append("--no-new-privs")
            drop_names.append("NoNewPrivileges")
        if "CapabilityBoundingSet" in values and not values["CapabilityBoundingSet"]:
            drop += ["--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all"]
            drop_names.append("CapabilityBoundingSet=")
        why = probe(drop + ["true"])
        if why:
            missed.append(f"{', '.join(drop_names)} (setpriv: {why})")
            drop = []
        else:
            applied += drop_names
        script.append("exec " + " ".join(f"'{a}'" for a in drop) +
                      ' env -u QOR_TMP TMPDIR="$QOR_TMP" "$@"')
        prefix = ["env", f"QOR_TMP={private_tmp}"] + namespace + [
            "bash", "-c", "\n".join(script), "qor-confined"]
        if values.get("PrivateTmp") == "yes":
            applied.append("PrivateTmp (TMPDIR)")
    else:
        if values.get("PrivateTmp") == "yes":
            applied.append("PrivateTmp (TMPDIR)")
        prefix = ["env", f"TMPDIR={private_tmp}"]
        if values.get("NoNewPrivileges") == "yes":
            why = probe(["setpriv", "--no-new-privs", "true"])
            if why:
                missed.append(f"NoNewPrivileges (setpriv: {why})")
            else:
                prefix = ["setpriv", "--no-new-privs"] + prefix
                applied.append("NoNewPrivileges")
        missed.append("User/Group, ProtectSystem, ProtectHome (this test does not run as root)")
    text = ", ".join(applied) + " (without systemd)"
    if missed:
        text += "; not applied here: " + "; ".join(missed)
    return (prefix + command, text, lambda proc: proc.send_signal(signal.SIGTERM))


def check_confined(pid, text, user):
    """The running server is confined as harden_command said (what it
    applied, before "; not applied here"): its account, no_new_privs, no
    capabilities, and a read-only root."""
    applied = text.split("; not applied here:")[0]
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
    problems = []
    if "User/Group" in applied and status["Uid"].split()[0] != str(pwd.getpwnam(user).pw_uid):
        problems.append(f"runs as uid {status['Uid'].split()[0]}, not {user}")
    if "NoNewPrivileges" in applied and status.get("NoNewPrivs", "").strip() != "1":
        problems.append("no_new_privs is off")
    if "CapabilityBoundingSet=" in applied:
        for cap in ("CapBnd", "CapEff", "CapPrm", "CapAmb"):
            if int(status[cap].strip(), 16) != 0:
                problems.append(f"{cap} is {status[cap].strip()}")
    if "ProtectSystem=strict" in applied:
        with open(f"/proc/{pid}/mountinfo") as f:
            root = [line.split() for line in f if line.split()[4] == "/"]
        if not root or "ro" not in root[-1][5].split(","):
            problems.append("its root is not mounted read-only")
    if problems:
        fail("the server is not confined as the unit says: " + "; ".join(problems))
    print(f"confined: {user}, {applied}")


def check_key_files(etc_qor, trial_dir, substituted, configs, variables):
    """What step 6 leaves: /etc/qor holds no private key the server does not
    read itself (none of the trial's CA, coordinator or database), every file
    there is readable by the group and no one else, and the trial's own keys
    stay private to their owner."""
    named = set()

    def collect(value, key=""):
        if isinstance(value, dict):
            for k, v in value.items():
                collect(v, k)
        elif isinstance(value, str) and key in ("private_key", "host_key", "backend_key"):
            named.add(os.path.realpath(substituted(value)))
    for config in configs:
        collect(config)
    named.add(os.path.realpath(substituted(variables.get("QOR_DATA_PLANE_INGRESS_TLS_KEY", ""))))
    problems = []
    for folder, _, names in os.walk(etc_qor):
        mode = os.stat(folder).st_mode & 0o777
        if mode != 0o750:
            problems.append(f"{folder} has mode {mode:o}, not 750")
        for name in names:
            path = os.path.join(folder, name)
            mode = os.stat(path).st_mode & 0o777
            if mode != 0o640:
                problems.append(f"{path} has mode {mode:o}, not 640")
            with open(path, "rb") as f:
                holds_key = b"PRIVATE KEY" in f.read()
            if holds_key and os.path.realpath(path) not in named:
                problems.append(f"{path} holds a private key the server does not read")
    for folder, _, names in os.walk(trial_dir):
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith("-key.pem") and os.stat(path).st_mode & 0o077:
                problems.append(f"{path} is readable by others than its owner")
    if problems:
        fail("the files after step 6: " + "; ".join(problems))
    print(f"keys: only the server's in {etc_qor}, the trial's private in {trial_dir}")


def sign_in(block, substituted):
    """The trial's sign-in as written: the first command's answer gives CODE,
    the second's the session token."""
    commands = [text for text in block.strip().split("\n") if text]
    joined, pending = [], ""
    for text in commands:
        if text.rstrip().endswith("\\"):
            pending += text.rstrip()[:-1] + " "
        else:
            joined.append(pending + text)
            pending = ""
    if len(joined) != 2:
        fail(f"the trial's sign-in has {len(joined)} commands, not 2")
    answer = run(["bash", "-c", substituted(joined[0]) + " -sS --max-time 60"])
    code = json.loads(answer)["code"]
    login = run(["bash", "-c", re.sub(r"(?<![\w-])CODE(?![\w-])", code, substituted(joined[1]))
                 + " -sS --max-time 60"])
    try:
        return json.loads(login)["token"]
    except (ValueError, KeyError):
        fail(f"the sign-in answered {login}")


def sessions(stack, trial, substituted, block_env):
    """The trial's sign-in, then its user's session as written: a chat over
    /ws, an upload of README.md and its download, over the TLS listener; the
    download's sum must be the file's."""
    token = sign_in(trial["sign-in"][0], substituted)
    print("signed in")
    block, line = trial["session"]
    out = run_block(re.sub(r"(?<![\w-])TOKEN(?![\w-])", token, substituted(block)), line,
                    block_env, stack.work)
    if "echo: hello" not in out:
        fail(f"the chat over /ws answered {out}")
    uploads = [json.loads(text) for text in out.splitlines() if text.startswith('{"errors"')]
    if len(uploads) != 1 or not uploads[0].get("ok") or \
            [f.get("filename") for f in uploads[0].get("files", [])] != ["README.md"]:
        fail(f"the upload answered {uploads}")
    sums = [text.split()[0] for text in out.splitlines()[-2:]]
    if len(sums) != 2 or sums[0] != sums[1] or not re.fullmatch(r"[0-9a-f]{64}", sums[0]):
        fail(f"the download's sum is not the file's: {out.splitlines()[-2:]}")
    print("chatted over /ws, uploaded, downloaded the same bytes")


def check_metrics(ports):
    """The health listener's metrics page, clean under promtool's check."""
    promtool = shutil.which("promtool")
    if not promtool:
        fail("promtool is missing: run scripts/setup (it installs the package prometheus)")
    page = run(["curl", "-sS", "--max-time", "60", "--fail",
                f"http://127.0.0.1:{ports['health']}/metrics"])
    checked = subprocess.run([promtool, "check", "metrics"], input=page, capture_output=True,
                             text=True)
    if checked.returncode != 0 or checked.stdout.strip() or checked.stderr.strip():
        fail(f"promtool check metrics exited with {checked.returncode}: "
             f"{checked.stdout}{checked.stderr}")
    families = len(re.findall(r"^# TYPE ", page, re.M))
    print(f"metrics: {families} families, clean under promtool")


def check_stop_lines(output):
    """The stop's two log lines (JSON events), in order: its begin with the
    signal, then its end."""
    events = []
    for line in output.splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        fields = event.get("fields") if isinstance(event, dict) else None
        if isinstance(fields, dict) and fields.get("message") in ("qor-apiserver stopping",
                                                                  "qor-apiserver stopped"):
            events.append((fields.get("message"), event.get("level"), fields.get("signal")))
    shape = events
    wanted = [("qor-apiserver stopping", "INFO", "SIGTERM"), ("qor-apiserver stopped", "INFO", None)]
    if shape != wanted:
        fail(f"the stop logged {shape}, not {wanted}")
    print("the stop logged its begin (SIGTERM) and its end")


# The exit status that ctest counts as a skip (SKIP_RETURN_CODE).
SKIPPED = 77


def low_ports_refused():
    """Why this process may not bind port 443 (the trial's qor-idp serves
    it), or "" when it may."""
    if os.geteuid() == 0:
        return ""
    with open("/proc/self/status") as f:
        caps = dict(line.split(":", 1) for line in f if line.startswith("Cap"))
    if int(caps["CapEff"].strip(), 16) & (1 << 10):  # CAP_NET_BIND_SERVICE
        return ""
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            start = int(f.read())
    except (OSError, ValueError):
        start = 1024
    if start <= 443:
        return ""
    return (f"not root, no CAP_NET_BIND_SERVICE and net.ipv4.ip_unprivileged_port_start={start}, "
            "so the trial's qor-idp cannot serve its port 443")


def main():
    refused = low_ports_refused()
    if refused:
        print(f"SKIP: {refused}")
        return SKIPPED
    stack = Stack()
    server = None
    try:
        (server, stop), ports, trial, substituted, block_env = deploy(stack)
        sessions(stack, trial, substituted, block_env)
        check_metrics(ports)
        stop(server)
        status = server.wait(timeout=120 * SCALE)
        if status != 0:
            fail(f"qor-apiserver exited with {status} at SIGTERM")
        check_stop_lines(stack.output("apiserver"))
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
