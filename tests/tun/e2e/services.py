#!/usr/bin/env python3
"""Destination services of the forwarding tests, on every address of their namespace.

  services.py DIR ADDRESS...

port 7    echo: sends back every byte, half-closes after the client's end
port 9    server first: sends DIR/first.bin, half-closes, reads until the client's end and
          stores what came in DIR/recv9.bin
port 10   never reads (its connections fill their windows and stay)
port 11   reads 1 byte, then resets the connection
port 13   reads until the end or a reset and writes "eof" or "reset" to DIR/end13
udp 7     datagram echo on each ADDRESS given
udp 19    answers a datagram holding a decimal size N with N bytes of the pattern
          (i * 7 + i // 251) mod 256, on each ADDRESS given
Prints "ready" when listening.
"""
import os
import socket
import struct
import sys
import threading

d = sys.argv[1]


def listener(port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
    s.listen(4096)
    return s


def serve(port, fn):
    s = listener(port)

    def loop():
        while True:
            c, _ = s.accept()
            threading.Thread(target=fn, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def echo(c):
    with c:
        while True:
            b = c.recv(65536)
            if not b:
                break
            c.sendall(b)
        c.shutdown(socket.SHUT_WR)
        c.recv(1)


def first(c):
    with c:
        with open(os.path.join(d, "first.bin"), "rb") as f:
            c.sendall(f.read())
        c.shutdown(socket.SHUT_WR)
        got = bytearray()
        while True:
            b = c.recv(65536)
            if not b:
                break
            got += b
        tmp = os.path.join(d, "recv9.tmp")
        with open(tmp, "wb") as f:
            f.write(got)
        os.rename(tmp, os.path.join(d, "recv9.bin"))


held = []


def never(c):
    held.append(c)


def resetter(c):
    c.recv(1)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def ender(c):
    with c:
        how = "eof"
        try:
            while c.recv(65536):
                pass
        except ConnectionResetError:
            how = "reset"
        with open(os.path.join(d, "end13.tmp"), "w") as f:
            f.write(how)
        os.rename(os.path.join(d, "end13.tmp"), os.path.join(d, "end13"))


def udp_echo(addr):
    # One socket per address, so that every answer leaves from the address it was sent to.
    u = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((addr, 7))
    while True:
        b, a = u.recvfrom(65535)
        u.sendto(b, a)


def udp_sized(addr):
    u = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((addr, 19))
    while True:
        b, a = u.recvfrom(65535)
        try:
            n = int(b)
        except ValueError:
            continue
        u.sendto(bytes((i * 7 + i // 251) & 0xFF for i in range(n)), a)


serve(7, echo)
serve(9, first)
serve(10, never)
serve(11, resetter)
serve(13, ender)
for a in sys.argv[2:]:
    threading.Thread(target=udp_echo, args=(a,), daemon=True).start()
    threading.Thread(target=udp_sized, args=(a,), daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
