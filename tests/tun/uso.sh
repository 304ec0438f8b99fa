#!/usr/bin/env bash
# A program's burst of UDP datagrams sent with UDP_SEGMENT (one send, many datagrams) into
# the TUN device of mirvak-tunsink -echo, with the device's offloads on and off. Where the
# kernel takes UDP segmentation offload from the device, the burst arrives in one read as
# a super-packet that the adapter splits; without it the kernel splits it. Either way every
# datagram must come back on its own, byte-exact. In a network namespace of its own.
#
#   tests/tun/uso.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: uso.sh BUILD_DIR}
sink=$build/tools/mirvak-tunsink/mirvak-tunsink
[[ -x $sink ]] || { echo "missing $sink" >&2; exit 2; }
for p in python3 ethtool; do
  command -v $p >/dev/null || { echo "missing $p (scripts/setup installs it)" >&2; exit 2; }
done

. "$(dirname "$0")/one_namespace.sh"
one_namespace muso
in_ns ip addr add 198.18.0.1/32 dev lo
in_ns ip -6 addr add fd00:198:18::1/128 dev lo nodad

fail=0
run() {  # run NAME FLAGS...: a sink, then bursts over IPv4 and IPv6
  local name=$1
  shift
  in_ns "$sink" -name "$name" -echo "$@" >"$work/$name.name" 2>"$work/$name.log" &
  for _ in $(seq 50); do [[ -s $work/$name.name ]] && break; sleep 0.05; done
  [[ $(cat "$work/$name.name") == "$name" ]] || { echo "tunsink did not start" >&2; cat "$work/$name.log" >&2; exit 1; }
  in_ns ip link set "$name" up
  in_ns ip route add 198.51.100.0/24 dev "$name"
  in_ns ip -6 route add 2001:db8:e::/48 dev "$name"
  local uso
  uso=$(in_ns ethtool -k "$name" 2>/dev/null | awk '/^tx-udp-segmentation:/ {print $2}')
  echo "  ...  $name: UDP segmentation offload ${uso:-unknown}"
  local k
  k=$(uname -r | awk -F. '{print $1 * 100 + $2}')
  if [[ $# -eq 0 && $k -ge 602 && $uso != on ]]; then
    echo "  FAIL $name: the kernel has USO for TUN devices but the device did not take it"
    fail=1
  fi
  for dst in 198.51.100.7 2001:db8:e::7; do
    local out
    out=$(in_ns python3 - "$dst" <<'PY'
import socket, sys
dst = sys.argv[1]
fam = socket.AF_INET6 if ":" in dst else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect((dst, 9))
UDP_SEGMENT = 103
for size, count in ((1000, 20), (1200, 7), (500, 1)):
    s.setsockopt(socket.IPPROTO_UDP, UDP_SEGMENT, size)
    burst = bytes((i * 11 + size + i // 317) & 0xFF for i in range(size * count - 123 * (count > 1)))
    s.send(burst)
    want = [burst[o:o + size] for o in range(0, len(burst), size)]
    got = []
    try:
        while len(got) < len(want):
            got.append(s.recv(65535))
    except socket.timeout:
        pass
    if sorted(got) != sorted(want):
        print("bad", size, count, [len(g) for g in got])
        sys.exit(0)
print("ok")
PY
)
    if [[ $out == ok ]]; then
      echo "  ok   $name $dst: UDP_SEGMENT bursts came back datagram by datagram"
    else
      echo "  FAIL $name $dst: $out"
      fail=1
    fi
  done
  in_ns ip route del 198.51.100.0/24 dev "$name"
  in_ns ip -6 route del 2001:db8:e::/48 dev "$name"
}
run muo0
run mun0 -no-offload
exit $fail
