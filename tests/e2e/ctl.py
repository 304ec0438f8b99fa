#!/usr/bin/env python3
"""Talks to the daemon's control socket the way the app does: one JSON request line, one
answer line, then the daemon closes the connection.

  ctl.py SOCKET JSON [UID]

Prints the answer line as it came (nothing when the daemon closed or reset the connection
without answering) and exits 0; with CTL_SENT=FILE set it makes FILE once the request is written; with UID it connects as that user (and group). A refused connect prints
"connect: REASON" on standard error and exits 3.
"""
import os
import socket
import sys


def main():
    path, req = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3:
        uid = int(sys.argv[3])
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    try:
        s.connect(path)
    except OSError as e:
        print(f"connect: {e.strerror}", file=sys.stderr)
        sys.exit(3)
    got = b""
    try:
        s.sendall(req.encode() + b"\n")
        if os.environ.get("CTL_SENT"):
            open(os.environ["CTL_SENT"], "w").close()
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
    except (ConnectionResetError, BrokenPipeError):
        pass  # closed by the daemon: what arrived before is the answer
    sys.stdout.write(got.decode())


main()
