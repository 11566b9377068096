# What a shell test leaves running: every process whose working folder lies
# in the test's folder or whose command line names it (PostgreSQL's data
# folder, Redis's folder, sshd's configuration, the servers' files). The
# script tests give scripts/run their folder as TMPDIR and start it there,
# so everything scripts/run starts, its daemons among them, counts.
# Sourced after scripts/lib/common.sh.
#   qor_processes_in DIR   one line per such process: its number and command
#   qor_no_leftovers DIR   waits a while (scaled) for them to end; if some
#                          remain, prints them, kills them and returns 1

qor_processes_in() {
  "$QOR_PYTHON" -S - "$1" <<'PY'
import os, sys
root = os.path.realpath(sys.argv[1])
me = os.getpid()
for name in os.listdir("/proc"):
    if not name.isdigit() or int(name) == me:
        continue
    try:
        cmdline = open(f"/proc/{name}/cmdline", "rb").read().replace(b"\0", b" ").decode(
            errors="replace").strip()
        cwd = os.readlink(f"/proc/{name}/cwd")
    except OSError:
        continue  # ended meanwhile, a zombie, or another user's
    if not cmdline:
        continue
    if cwd == root or cwd.startswith(root + "/") or root in cmdline:
        print(name, cmdline[:300])
PY
}

qor_no_leftovers() {
  local dir="$1" left="" _
  for _ in $(seq 1 "$(qor_scaled 100)"); do
    left="$(qor_processes_in "$dir")"
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  echo "FAIL: processes left running in $dir:" >&2
  echo "$left" >&2
  local pid
  for pid in $(awk '{print $1}' <<<"$left"); do kill -KILL "$pid" 2>/dev/null; done
  return 1
}
