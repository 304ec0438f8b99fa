#!/usr/bin/env python3
"""Programs of the forwarding tests on the client's side.

  peer.py echo HOST PORT IN OUT          sends IN, half-closes, stores the reply in OUT
  peer.py first HOST PORT SEND OUT       reads until the server's end into OUT, then sends
                                         SEND and half-closes; waits for the close
  peer.py reset HOST PORT                sends a byte; prints "reset" when the connection is
                                         reset, "eof" on a plain end
  peer.py many HOST PORT N SIZE STUCK    N concurrent echo connections of SIZE bytes each
                                         (distinct contents) plus one to port STUCK that
                                         writes and never gets read; prints "ok N" when
                                         every echo came back byte-exact
  peer.py udp HOST PORT N                N datagrams of sizes 0..N-1 on one socket to a UDP
                                         echo; prints "ok" when all came back unchanged
  peer.py big HOST PORT SIZE...          sends one datagram of each SIZE to a UDP echo;
                                         prints "ok" when each came back byte-exact
  peer.py sized HOST PORT SIZE...        asks the sized-answer service for one datagram of
                                         each SIZE; prints "ok" when each came whole and
                                         byte-exact
"""
import asyncio
import hashlib
import socket
import struct
import sys


def conn(host, port):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect((host, int(port)))
    return s


def readall(s):
    out = bytearray()
    while True:
        b = s.recv(65536)
        if not b:
            return bytes(out)
        out += b


def cmd_echo(host, port, inp, outp):
    data = open(inp, "rb").read()
    s = conn(host, port)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    open(outp, "wb").write(readall(s))


def cmd_first(host, port, send, outp):
    s = conn(host, port)
    got = readall(s)
    open(outp, "wb").write(got)
    s.sendall(open(send, "rb").read())
    s.shutdown(socket.SHUT_WR)
    s.recv(1)  # the server's close after it read everything


def cmd_reset(host, port):
    try:
        # The reset may come before the handshake is through.
        s = conn(host, port)
        s.sendall(b"x")
        b = s.recv(1)
        print("eof" if not b else "data")
    except ConnectionResetError:
        print("reset")


async def one(host, port, data):
    r, w = await asyncio.open_connection(host, int(port))

    async def send():
        w.write(data)
        await w.drain()
        w.write_eof()

    t = asyncio.ensure_future(send())
    got = await r.read(-1)
    await t
    w.close()
    return hashlib.sha256(got).digest() == hashlib.sha256(data).digest()


async def stuck(host, port):
    r, w = await asyncio.open_connection(host, int(port))
    w.write(b"s" * (8 << 20))
    try:
        await asyncio.wait_for(w.drain(), 3600)
    finally:
        # Reset rather than leave 8 MB behind a FIN that nobody will ever read.
        w.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                              struct.pack("ii", 1, 0))
        w.transport.abort()


async def cmd_many(host, port, n, size, stuckport):
    st = asyncio.ensure_future(stuck(host, stuckport))
    await asyncio.sleep(0.2)
    datas = [hashlib.sha256(str(i).encode()).digest() * (int(size) // 32) for i in range(int(n))]
    sem = asyncio.Semaphore(int(n))
    res = await asyncio.gather(*(one(host, port, d) for d in datas))
    ok = sum(1 for x in res if x)
    print("ok", ok, flush=True)
    st.cancel()
    try:
        await st
    except asyncio.CancelledError:
        pass


def cmd_udp(host, port, n):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.connect((host, int(port)))
    for i in range(int(n)):
        d = bytes((i + k) & 0xff for k in range(i))
        for attempt in range(3):
            s.send(d)
            try:
                b = s.recv(65535)
            except socket.timeout:
                continue
            if b != d:
                print("bad", i)
                return
            break
        else:
            print("lost", i)
            return
    print("ok")


def cmd_big(host, port, *sizes):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.connect((host, int(port)))
    for n in map(int, sizes):
        d = bytes((i * 13 + n + i // 509) & 0xFF for i in range(n))
        for attempt in range(3):
            s.send(d)
            try:
                b = s.recv(65535)
            except socket.timeout:
                continue
            if b != d:
                print("bad", n, len(b))
                return
            break
        else:
            print("lost", n)
            return
    print("ok")


def cmd_sized(host, port, *sizes):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.connect((host, int(port)))
    for n in map(int, sizes):
        want = bytes((i * 7 + i // 251) & 0xFF for i in range(n))
        for attempt in range(3):
            s.send(str(n).encode())
            try:
                b = s.recv(65535)
            except socket.timeout:
                continue
            if b != want:
                print("bad", n, len(b))
                return
            break
        else:
            print("lost", n)
            return
    print("ok")


c = sys.argv[1]
a = sys.argv[2:]
if c == "echo":
    cmd_echo(*a)
elif c == "first":
    cmd_first(*a)
elif c == "reset":
    cmd_reset(*a)
elif c == "many":
    asyncio.run(cmd_many(*a))
elif c == "udp":
    cmd_udp(*a)
elif c == "big":
    cmd_big(*a)
elif c == "sized":
    cmd_sized(*a)
