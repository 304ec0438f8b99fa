#!/usr/bin/env bash
# The tunsink's splice to a real address, with kernel TCP at both ends in a network
# namespace of this test's own: a program's bytes reach the server byte-exact (also while
# the server reads slowly and the socket holds the upload back), its half-close arrives
# after the last byte, the server's answer comes back byte-exact, and a program that
# resets its connection in the middle of an upload leaves the tool serving the next one.
#
#   tests/tun/splice.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: splice.sh BUILD_DIR}
sink=$build/tools/mirvak-tunsink/mirvak-tunsink
[[ -x $sink ]] || { echo "missing $sink" >&2; exit 2; }
command -v python3 >/dev/null || { echo "missing python3" >&2; exit 2; }

. "$(dirname "$0")/one_namespace.sh"
one_namespace mtsp
in_ns ip addr add 198.18.0.1/32 dev lo

# The server: per connection, reads to the end (slowly at first when the first byte is
# 's'), then sends back the SHA-256 of what it read and the bytes themselves.
cat >"$work/server.py" <<'PY'
import hashlib, socket, sys, threading, time
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 9300))
srv.listen(16)
open(sys.argv[1], "w").write("ready")
def serve(c):
    got = bytearray()
    slow = None
    while True:
        b = c.recv(16384 if slow else 1 << 16)
        if not b:
            break
        if slow is None:
            slow = b[:1] == b"s"
            if slow:  # a small window: the program's bytes back up into the splice
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        got += b
        if slow and len(got) < (4 << 20):
            time.sleep(0.001)  # the socket fills: the splice must wait for room
    try:
        c.sendall(hashlib.sha256(got).hexdigest().encode() + b"\n" + bytes(got))
    except OSError:
        pass  # the program reset the connection
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
in_ns python3 "$work/server.py" "$work/ready" &
for _ in $(seq 100); do [[ -s $work/ready ]] && break; sleep 0.05; done

n=0
for mode in "" "-no-offload"; do
  name=mtsp$n
  n=$((n + 1))
  in_ns "$sink" -name $name -mtu 1500 $mode -connect 127.0.0.1:9300 >"$work/name" 2>"$work/log" &
  spid=$!
  for _ in $(seq 50); do [[ -s $work/name ]] && break; sleep 0.05; done
  [[ $(cat "$work/name") == "$name" ]] || { echo "tunsink did not start" >&2; cat "$work/log" >&2; exit 1; }
  in_ns ip link set $name up
  in_ns ip route replace 198.18.7.0/24 dev $name

  in_ns python3 - "$mode" <<'PY'
import hashlib, os, socket, struct, sys
mode = sys.argv[1] or "offloads"
def transfer(first, size):
    data = first + os.urandom(size - 1)
    s = socket.create_connection(("198.18.7.7", 9300), timeout=20)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)  # the server answers only after it saw the end
    back = bytearray()
    while True:
        b = s.recv(1 << 16)
        if not b:
            break
        back += b
    s.close()
    digest, _, echo = bytes(back).partition(b"\n")
    assert digest.decode() == hashlib.sha256(data).hexdigest(), "%s: the server read other bytes" % mode
    assert echo == data, "%s: the answer differs (%d of %d bytes)" % (mode, len(echo), len(data))
for first, size in ((b"f", 16 << 20), (b"s", 12 << 20), (b"f", 1)):
    transfer(first, size)
    print("%s: %d bytes up and back, byte-exact%s" % (mode, size, " (server slow)" if first == b"s" else ""))
# A reset in the middle of an upload to a slow reader; then a new connection works.
s = socket.create_connection(("198.18.7.7", 9300), timeout=20)
s.sendall(b"s" + os.urandom(6 << 20))
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
transfer(b"f", 2 << 20)
print("%s: a reset mid-upload, then 2 MiB byte-exact" % mode)
PY
  kill -0 $spid || { echo "tunsink died" >&2; cat "$work/log" >&2; exit 1; }
  kill $spid
  wait $spid || true
  rm -f "$work/name"
done
echo "splice: ok"
