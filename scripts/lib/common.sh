# Shared by scripts/test, scripts/run and scripts/bench. Source it; do not run it.

QOR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
QOR_JOBS="${QOR_JOBS:-$(nproc)}"

# ccache keyed on paths relative to the checkout, so fresh clones share hits.
export CCACHE_BASEDIR="$QOR_ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# The Python interpreter itself, found once and passed on to every script and
# test started from here: "python3" on PATH can be a version manager's shim
# that takes over a second to pick the interpreter on every start, and the
# scripts and tests start Python dozens of times (each free port is one).
if [ -z "${QOR_PYTHON:-}" ]; then
  QOR_PYTHON="$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null || true)"
  [ -n "$QOR_PYTHON" ] || QOR_PYTHON=python3
fi
export QOR_PYTHON

# The test timeout factor (docs/development.md): a whole number that every
# wall-clock bound of a test is multiplied by, so that a slow machine makes a
# run slower instead of red. Tests read it from QOR_TEST_TIMEOUT_FACTOR.
#   qor_timeout_factor [BUILD_SCALE]   the factor scripts/test runs with: the
#       caller's QOR_TEST_TIMEOUT_FACTOR when set, else BUILD_SCALE (3 for the
#       sanitizer builds) times the machine's share: 1, or more when the load
#       is high or the cores are few.
#   qor_scaled N                       N times the factor in effect
#       (testing/timeout/factor.sh, the same rule as the C++ and Python tests).
source "$QOR_ROOT/testing/timeout/factor.sh"
qor_timeout_factor() {
  local scale="${1:-1}"
  if qor_factor_valid "${QOR_TEST_TIMEOUT_FACTOR:-}"; then
    qor_test_timeout_factor
    return
  fi
  # The suite itself keeps one to two runnable tasks per core busy (ctest
  # runs one to two tests per core), and passes so; each two more per core
  # of load, as the one-minute load average counts it, take one more share,
  # up to 4: at a load of 40 to 77 on 8 cores, tests that passed at 15 to 20
  # ran out of their bounds. On 1 to 3 cores the tests, which start several
  # processes each, share less than a core each: at least 2.
  local cores load machine
  cores="$(nproc)"
  load="$(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo 0)"
  load="${load%%.*}"
  machine=$(( (load + 2 * cores - 1) / (2 * cores) ))
  (( machine < 1 )) && machine=1
  (( machine > 4 )) && machine=4
  (( cores < 4 && machine < 2 )) && machine=2
  echo $(( scale * machine ))
}

qor_build() {
  local preset="${1:-dev}"
  # Every build treats warnings as errors (the tree is kept warning-free;
  # QOR_WERROR=OFF shows them without stopping). A local build with
  # precompiled headers does not: GCC 12 reports some false warnings from
  # system headers only when they come from a precompiled header.
  # CI builds with assertions on and without precompiled headers, which
  # checks that every file includes what it uses, and compiles each target's
  # files in unity batches: its builds are cold, and batches cut their
  # compiler time by about half (cmake/qor.cmake).
  local werror="${QOR_WERROR:-ON}" assertions=OFF pch="${QOR_PCH:-OFF}" unity="${QOR_UNITY:-OFF}"
  [ "$pch" = ON ] && werror=OFF
  if [ -n "${CI:-}" ]; then
    werror=ON
    assertions=ON
    pch=OFF
    unity="${QOR_UNITY:-ON}"
  fi
  cmake --preset "$preset" -S "$QOR_ROOT" -DQOR_WERROR="$werror" \
    -DQOR_ASSERTIONS="$assertions" -DQOR_PCH="$pch" -DQOR_UNITY="$unity" >/dev/null
  # A second argument names one target (for example the tests of a few labels).
  cmake --build "$QOR_ROOT/build/$preset" -j "$QOR_JOBS" ${2:+--target "$2"}
}

# A TCP port on 127.0.0.1 that nothing listens on right now. It is taken below
# the kernel's ephemeral range when there is room: the port is only bound
# later, by the server it is for, and in between any outgoing connection or
# bind to port 0 of a test running beside it could be given a port of that
# range, and the server would then fail to start with "Address already in use".
qor_free_port() {
  # -S: no site packages to load, only the standard library is needed.
  "$QOR_PYTHON" -S - <<'PY'
import os, random, socket, time
# A picked port is claimed with a marker file that every picker of the
# project honours (testing/ports/free_port.hpp too): two starters running
# side by side never hold one port between their choice and their bind. A
# marker older than ten minutes is stale; without the folder the probe
# alone decides.
def claim(port):
    path = "/tmp/qor-ports/%d" % port
    try:
        os.makedirs("/tmp/qor-ports", exist_ok=True)
    except OSError:
        return True
    for _ in range(2):
        try:
            os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
            return True
        except FileExistsError:
            try:
                if time.time() - os.stat(path).st_mtime <= 600:
                    return False
                os.unlink(path)
            except OSError:
                return False
        except OSError:
            return True
    return False
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    low = 0
candidates = random.sample(range(10000, low), min(200, low - 10000)) if low > 11000 else []
for port in candidates + [0]:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    bound = s.getsockname()[1]
    s.close()
    if port != 0 and not claim(port):
        continue
    print(bound)
    break
PY
}

# The services' folder, made on first use under TMPDIR (default /tmp), or
# under /tmp when PostgreSQL's user could not reach TMPDIR; a guard then
# watches this script (qor_guard_services).
QOR_SERVICE_DIR=""
qor_services_dir() {
  if [ -z "$QOR_SERVICE_DIR" ]; then
    local parent="${TMPDIR:-/tmp}"
    if [ "$parent" != /tmp ] && [ "$(id -u)" -eq 0 ] &&
      ! runuser -u postgres -- test -x "$parent" 2>/dev/null; then
      parent=/tmp
    fi
    QOR_SERVICE_DIR="$(mktemp -d "$parent/qor-services.XXXXXX")"
    chmod 755 "$QOR_SERVICE_DIR"
    qor_guard_services
  fi
}

# When process $1 started (in clock ticks since boot), while it runs and is
# no zombie; nothing otherwise. A process number given to a new process
# gives another time.
qor_pid_start() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  # The fields after the command name, which is in parentheses: the state
  # first, the start time twentieth.
  stat="${stat##*) }"
  local fields
  read -r -a fields <<<"$stat"
  [ "${fields[0]:-Z}" != Z ] && echo "${fields[19]:-}"
  return 0
}

# Redis and PostgreSQL run as daemons, outside the process tree of the
# script that starts them: a script killed without running its traps (a
# test's timeout, which kills the test's processes with SIGKILL) would leave
# them running. A guard, started with the services' folder in a session of
# its own, stops them once this script has ended without stopping them, and
# ends by itself once the folder is gone (qor_stop_services removes it).
qor_guard_services() {
  local since
  since="$(qor_pid_start $$)"
  # The folder goes by the environment and the guard runs in /: neither its
  # command line nor its folder names the services' folder.
  (
    cd / && QOR_GUARD_OWNER=$$ QOR_GUARD_SINCE="$since" QOR_GUARD_DIR="$QOR_SERVICE_DIR" \
      setsid "$BASH" -c 'source "$1" && qor_guard_services_loop' qor-services-guard \
      "$QOR_ROOT/scripts/lib/common.sh" </dev/null >/dev/null 2>&1 &
  )
}

# The guard's loop (see qor_guard_services).
qor_guard_services_loop() {
  QOR_SERVICE_DIR="$QOR_GUARD_DIR"
  while [ -d "$QOR_SERVICE_DIR" ] && [ "$(qor_pid_start "$QOR_GUARD_OWNER")" = "$QOR_GUARD_SINCE" ]; do
    sleep 1
  done
  qor_stop_services
}

# The newest PostgreSQL's programs.
qor_pg_bin() {
  ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1
}

# Starts a throw-away redis-server on loopback with persistence off and exports
# QOR_TEST_REDIS_URL.
qor_start_redis() {
  qor_services_dir
  local port
  port="$(qor_free_port)"
  mkdir -p "$QOR_SERVICE_DIR/redis"
  redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no \
    --dir "$QOR_SERVICE_DIR/redis" --daemonize yes \
    --pidfile "$QOR_SERVICE_DIR/redis/redis.pid" \
    --logfile "$QOR_SERVICE_DIR/redis/redis.log" >/dev/null
  for _ in $(seq 1 "$(qor_scaled 100)"); do
    redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1 && break
    sleep 0.05
  done
  redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null
  export QOR_TEST_REDIS_URL="redis://127.0.0.1:$port"
}

# Starts a throw-away PostgreSQL 15 cluster on loopback and exports QOR_TEST_PG_DSN.
# PostgreSQL refuses to run as root, so the cluster belongs to the postgres user.
qor_start_postgres() {
  qor_services_dir
  local bin port dir
  bin="$(qor_pg_bin)"
  port="$(qor_free_port)"
  dir="$QOR_SERVICE_DIR/pg"
  mkdir -p "$dir"
  local as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres:postgres "$dir"
    as=(runuser -u postgres --)
  fi
  # --no-sync: a throw-away cluster (it also runs with fsync off) need not
  # wait for its fresh files to reach the disk; that wait was most of initdb.
  # Run from the cluster's own folder: the postgres user may not be allowed
  # into the caller's, and its programs then complain on every start.
  (cd "$dir" && "${as[@]}" "$bin/initdb" --no-sync -D "$dir/data" -U postgres --auth=trust -E UTF8 >"$QOR_SERVICE_DIR/pg-initdb.log" 2>&1)
  (cd "$dir" && "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t "$(qor_scaled 60)" \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c full_page_writes=off" \
    start >/dev/null)
  export QOR_TEST_PG_DSN="postgresql://postgres@127.0.0.1:$port/postgres"
  QOR_PG_BIN="$bin"
}

# True while the process runs. A daemonised Redis is the child of PID 1, and
# once it has exited it stays a zombie until PID 1 reaps it, which in some
# containers takes seconds: kill -0 would count that time as running.
qor_pid_alive() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  # The state follows the command name, which is in parentheses.
  stat="${stat##*) }"
  [ -n "$stat" ] && [ "${stat%% *}" != Z ]
}

# Stops the services and removes their folder. Safe to call from a trap
# (never fails): Redis writes its log until it has exited, so it is waited
# for (at most 10 s, then killed) before the folder goes.
qor_stop_services() {
  [ -n "$QOR_SERVICE_DIR" ] || return 0
  local pid=""
  if [ -f "$QOR_SERVICE_DIR/redis/redis.pid" ]; then
    pid="$(cat "$QOR_SERVICE_DIR/redis/redis.pid" 2>/dev/null || true)"
  fi
  if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
    local waited=0
    while qor_pid_alive "$pid" && [ "$waited" -lt 200 ]; do
      sleep 0.05
      waited=$((waited + 1))
    done
    if qor_pid_alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      sleep 0.1
    fi
  fi
  if [ -d "$QOR_SERVICE_DIR/pg/data" ]; then
    local as=()
    [ "$(id -u)" -eq 0 ] && as=(runuser -u postgres --)
    (cd "$QOR_SERVICE_DIR/pg" && "${as[@]}" "${QOR_PG_BIN:-$(qor_pg_bin)}/pg_ctl" -D "$QOR_SERVICE_DIR/pg/data" -m immediate stop >/dev/null 2>&1) || true
  fi
  rm -rf "$QOR_SERVICE_DIR" 2>/dev/null || { sleep 0.5; rm -rf "$QOR_SERVICE_DIR" || true; }
  QOR_SERVICE_DIR=""
}
