#!/usr/bin/env python3
"""Clients that never log in, for the SSH tests.

    trickle_ssh.py PORT COUNT INTERVAL STATUS STOP SOURCE...

Keeps COUNT connections open to the SSH listener on 127.0.0.1:PORT, spread
evenly over the loopback source addresses SOURCE..., each sending an SSH
identification line one byte every INTERVAL seconds; a connection the
listener closes is opened again at once. Runs until the file STOP exists.
While it runs, the file STATUS holds one line, refreshed every half second:

    opened=N refused=N served=N dropped=N open=N

refused: closed before any byte from the listener; served: the listener's
identification line arrived; dropped: closed after that (displaced, or at
the deadline); open: connections open now.
"""
import errno
import os
import selectors
import socket
import sys
import time

LINE = b"SSH-2.0-trickle\r\n"


class Conn:
    def __init__(self, source, port):
        self.source = source
        self.got = b""
        self.sent = 0
        self.next_send = time.monotonic()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.sock.bind((source, 0))
        rc = self.sock.connect_ex(("127.0.0.1", port))
        if rc not in (0, errno.EINPROGRESS):
            raise OSError(rc, os.strerror(rc))


def main():
    port, count, interval = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    status_path, stop_path, sources = sys.argv[4], sys.argv[5], sys.argv[6:]
    stats = {"opened": 0, "refused": 0, "served": 0, "dropped": 0}
    selector = selectors.DefaultSelector()
    conns = set()

    def open_one(source):
        conn = Conn(source, port)
        selector.register(conn.sock, selectors.EVENT_READ, conn)
        conns.add(conn)
        stats["opened"] += 1

    def closed(conn):
        selector.unregister(conn.sock)
        conn.sock.close()
        conns.discard(conn)
        if conn.got:
            stats["dropped"] += 1
        else:
            stats["refused"] += 1
        open_one(conn.source)

    for i in range(count):
        open_one(sources[i % len(sources)])
    next_status = 0.0
    while not os.path.exists(stop_path):
        now = time.monotonic()
        for key, _ in selector.select(timeout=0.05):
            conn = key.data
            try:
                data = conn.sock.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                closed(conn)
                continue
            if not conn.got and b"\r\n" in data:
                stats["served"] += 1
            conn.got += data[:256]
        now = time.monotonic()
        for conn in list(conns):
            if conn.sent < len(LINE) and now >= conn.next_send:
                try:
                    conn.sent += conn.sock.send(LINE[conn.sent:conn.sent + 1])
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    pass  # the listener closed it: the read side sees that
                conn.next_send = now + interval
        if now >= next_status:
            next_status = now + 0.5
            line = " ".join("%s=%d" % (k, stats[k]) for k in ("opened", "refused", "served",
                                                                "dropped"))
            with open(status_path + ".tmp", "w") as out:
                out.write("%s open=%d\n" % (line, len(conns)))
            os.replace(status_path + ".tmp", status_path)
    for conn in conns:
        conn.sock.close()


main()
