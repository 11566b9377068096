#!/usr/bin/env python3
"""Terminal throughput of one SSH login, in an interactive shell.

    ssh_throughput.py out|in FILE -- ssh ARGS...

Starts `ssh -tt ARGS` and types into the remote shell a line that puts its
terminal in raw mode (no processing: bytes pass as they are), then
  out: prints a start mark, cats FILE and prints an end mark;
  in:  prints a start mark, reads FILE's size in bytes from the terminal
       (which this script then types: FILE's bytes), prints their SHA-256
       and an end mark;
then exits. Times the bytes from the start mark to the end mark, so the
login does not count. Prints "mbytes_per_s=N bytes=N seconds=N login_s=N";
exits 1 when the bytes that arrived are not FILE's (out: the bytes between
the marks; in: the digest the shell printed), or nothing came within 300 s.
"""
import hashlib
import os
import select
import subprocess
import sys
import time

LIMIT = 300.0
START = b"@@QOR-START@@"
END = b"@@QOR-END@@"


def octal(mark):
    # The typed line is echoed before raw mode is on: the marks are written
    # in octal there, so that only the printf output holds them.
    return "".join("\\%03o" % b for b in mark)


def main():
    mode, path = sys.argv[1], sys.argv[2]
    command = sys.argv[sys.argv.index("--") + 1:]
    size = os.path.getsize(path)
    if mode == "out":
        middle = "cat '%s'" % path
    else:
        middle = "head -c %d | sha256sum" % size
    line = ("stty raw -echo; printf '%s'; %s; printf '%s'; exit 0\n"
            % (octal(START), middle, octal(END)))
    begun = time.monotonic()
    proc = subprocess.Popen(["ssh", "-tt", "-e", "none"] + command, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdin.write(line.encode())
    proc.stdin.flush()
    fd = proc.stdout.fileno()
    infd = proc.stdin.fileno()
    with open(path, "rb") as f:
        content = f.read()
    data = content if mode == "in" else b""
    sent = 0
    out = bytearray()
    started = None
    ended = None
    until = begun + LIMIT
    while ended is None and time.monotonic() < until:
        want_write = started is not None and sent < len(data)
        ready, writable, _ = select.select([fd], [infd] if want_write else [], [], 1.0)
        if writable:
            try:
                sent += os.write(infd, data[sent:sent + (1 << 16)])
            except BlockingIOError:
                pass
        if not ready:
            continue
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        now = time.monotonic()
        out += chunk
        if started is None:
            at = out.find(START)
            if at >= 0:
                started = now
                del out[:at + len(START)]
                if mode == "in":
                    os.set_blocking(infd, False)
        else:
            # In "out", the end mark can only sit after the file's bytes.
            skip = size if mode == "out" else 0
            if len(out) >= skip + len(END) and out.find(END, skip) >= 0:
                ended = now
    try:
        proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if started is None or ended is None:
        print("ssh_throughput: no complete transfer within %d s (%d bytes after the start mark)"
              % (LIMIT, len(out)), file=sys.stderr)
        return 1
    if mode == "out":
        if out.find(END, size) != size or bytes(out[:size]) != content:
            print("ssh_throughput: the bytes between the marks are not the file's",
                  file=sys.stderr)
            return 1
    elif sent != size or hashlib.sha256(content).hexdigest().encode() not in out:
        print("ssh_throughput: %d of %d bytes sent; the shell printed %r"
              % (sent, size, bytes(out[:200])), file=sys.stderr)
        return 1
    seconds = max(ended - started, 1e-6)
    print("mbytes_per_s=%.2f bytes=%d seconds=%.3f login_s=%.3f"
          % (size / seconds / 1e6, size, seconds, started - begun))
    return 0


if __name__ == "__main__":
    sys.exit(main())
