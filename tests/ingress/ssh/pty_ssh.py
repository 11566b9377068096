#!/usr/bin/env python3
"""Drives a real `ssh` client under a pseudo-terminal for the SSH tests.

    pty_ssh.py ROWS COLS TERM SCRIPT -- ssh ARGS...

SCRIPT is a list of steps separated by ";;": "send:TEXT" types TEXT (\\n is a
newline), "expect:A|B" waits until the output holds A or B, "resize:R,C" sets
the terminal size (ssh sends a window change), "run:CMD" runs a shell command
(for example a pause through the API). Prints the whole output, then
"EXIT=<status>" with ssh's exit status. Every wait is bounded.
"""
import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import termios
import time

# The test timeout factor (docs/development.md): the bounds of the waits
# below are multiplied by it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
from testing.timeout.factor import FACTOR  # noqa: E402
LIMIT = 90.0 * FACTOR


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def main():
    rows, cols, term, script = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    command = sys.argv[sys.argv.index("--") + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = term
        os.execvp(command[0], command)
    set_size(fd, rows, cols)
    out = b""
    status = None

    def pump(timeout):
        nonlocal out, status
        ready, _, _ = select.select([fd], [], [], timeout)
        if ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            if data:
                out += data
                return True
            if status is None:
                _, st = os.waitpid(pid, 0)
                status = os.waitstatus_to_exitcode(st)
        return False

    for step in [s for s in script.split(";;") if s]:
        kind, _, arg = step.partition(":")
        arg = arg.replace("\\n", "\n")
        if kind == "send":
            os.write(fd, arg.encode())
        elif kind == "expect":
            until = time.monotonic() + LIMIT
            wanted = [w.encode() for w in arg.split("|")]
            while (not any(w in out for w in wanted) and time.monotonic() < until
                   and status is None):
                pump(0.2)
        elif kind == "resize":
            r, c = (int(x) for x in arg.split(","))
            set_size(fd, r, c)
            try:
                os.kill(pid, 28)  # SIGWINCH, in case the kernel's went to another group
            except ProcessLookupError:
                pass
        elif kind == "run":
            subprocess.run(arg, shell=True, check=False)
    until = time.monotonic() + LIMIT
    while status is None and time.monotonic() < until:
        pump(0.2)
        if status is None:
            done, st = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                status = os.waitstatus_to_exitcode(st)
                while pump(0.1):
                    pass
    if status is None:
        os.kill(pid, 9)
        status = "timeout"
    sys.stdout.write(out.decode(errors="replace"))
    sys.stdout.write("\nEXIT=%s\n" % status)


main()
