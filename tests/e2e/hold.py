#!/usr/bin/env python3
"""Idle TCP connections, for measuring what holding them costs.

  hold.py serve ADDR PORT         accepts connections and holds them without a byte; prints
                                  "ready", then "held N" each time the count reaches a
                                  multiple of 100
  hold.py open ADDR PORT N        opens N connections to ADDR:PORT (each checked with one
                                  byte echoed back: "x"), prints "open N", and holds them
                                  until its standard input ends
"""
import selectors
import socket
import sys


def serve(addr, port):
    fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
    ls = socket.socket(fam, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, port))
    ls.listen(4096)
    sel = selectors.DefaultSelector()
    sel.register(ls, selectors.EVENT_READ)
    held = []
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            if key.fileobj is ls:
                c, _ = ls.accept()
                held.append(c)
                sel.register(c, selectors.EVENT_READ)
                continue
            c = key.fileobj
            b = c.recv(16)
            if not b:
                sel.unregister(c)
                c.close()
                held.remove(c)
                continue
            c.sendall(b)  # the opener's check byte
            if len(held) % 100 == 0:
                print(f"held {len(held)}", flush=True)


def open_many(addr, port, n):
    conns = []
    for _ in range(n):
        c = socket.create_connection((addr, port), timeout=10)
        c.sendall(b"x")
        if c.recv(1) != b"x":
            sys.exit("no echo")
        conns.append(c)
    print(f"open {len(conns)}", flush=True)
    sys.stdin.read()


if sys.argv[1] == "serve":
    serve(sys.argv[2], int(sys.argv[3]))
else:
    open_many(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
