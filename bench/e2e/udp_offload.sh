#!/usr/bin/env bash
# UDP offload benchmark on a veth pair: one bulk stream through mirvak-server over the UDP
# transport with segmentation and receive offload on, the same with them off, and over the
# TCP transport, between two network namespaces of this run's own. With -strace each UDP
# run is repeated under strace -c to count the client's and the server's system calls per
# packet.
#
#   bench/e2e/udp_offload.sh [BUILD_DIR] [BYTES] [-strace]
#
# BUILD_DIR holds apps/mirvak-server/mirvak-server and bench/e2e/mirvak-e2e-client (default:
# build); BYTES defaults to 1 GiB. The client runs in one namespace, the server and the sink
# in the other; each transfer is checked byte for byte by the sink. Needs root (ip netns).
set -euo pipefail

build=${1:-build}
bytes=${2:-1073741824}
trace=${3:-}
server_bin=$(realpath "$build/apps/mirvak-server/mirvak-server")
client_bin=$(realpath "$build/bench/e2e/mirvak-e2e-client")

tag=mo$$
nc=${tag}c ns=${tag}s
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$nc" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

ip netns add "$nc"
ip netns add "$ns"
ip link add "${tag}a" type veth peer name "${tag}b"
ip link set "${tag}a" netns "$nc"
ip link set "${tag}b" netns "$ns"
ip -n "$nc" addr add 10.201.0.1/24 dev "${tag}a"
ip -n "$ns" addr add 10.201.0.2/24 dev "${tag}b"
for n in "$nc" "$ns"; do
  ip -n "$n" link set lo up
done
ip -n "$nc" link set "${tag}a" up
ip -n "$ns" link set "${tag}b" up

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ip netns exec "$ns" "$server_bin" genkey -key-file "$work/server.key" >/dev/null
ip netns exec "$ns" "$client_bin" sink -listen 10.201.0.2:0 >"$work/sink.out" 2>&1 &
sink_pid=$!
pids+=("$sink_pid")
sink=$(wait_line "$work/sink.out" sink)

# Starts a server in the server's namespace with the given extra flags; sets server_pid,
# udp and tcp.
start_server() {
  ip netns exec "$ns" "$server_bin" serve -key-file "$work/server.key" -udp 10.201.0.2:0 \
    -tcp 10.201.0.2:0 -allow-private "$@" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  udp=$(wait_line "$work/server.out" udp)
  tcp=$(wait_line "$work/server.out" tcp)
}
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

run() {
  ip netns exec "$nc" "$@" -sink "$sink" -bytes "$bytes" -sink-pid "$sink_pid" \
    2>>"$work/client.err" | grep '^result ' || {
    echo "transfer failed: $*" >&2
    cat "$work/client.err" "$work/server.err" >&2
    return 1
  }
}

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }
lines=()
for mode in on off tcp; do
  if [[ $mode == tcp ]]; then
    start_server
    line=$(run "$client_bin" tunnel -server-key-file "$work/server.key" -tcp "$tcp" \
      -server-pid "$server_pid")
  else
    # Both ends offload, or neither.
    offload=$([[ $mode == on ]] && echo true || echo false)
    start_server -udp-offload="$offload"
    line=$(run "$client_bin" tunnel -server-key-file "$work/server.key" -udp "$udp" \
      -udp-offload "$offload" -server-pid "$server_pid")
  fi
  stop_server
  line="$line offload=$mode"
  echo "$line"
  lines+=("$line")
done

printf '\n%-16s %9s %10s %10s %9s\n' transfer Gbit/s client_cpu server_cpu verified
for line in "${lines[@]}"; do
  printf '%-16s %9.3f %10s %10s %9s\n' "$(field "$line" mode)/$(field "$line" offload)" \
    "$(field "$line" gbit)" "$(field "$line" client_cpu)" "$(field "$line" server_cpu)" \
    "$(field "$line" verified)"
done
on=$(field "${lines[0]}" gbit)
tcp_rate=$(field "${lines[2]}" gbit)
printf '\nudp with offload / tcp transport: %.3f (target >= 1.2)\n' \
  "$(awk -v a="$on" -v b="$tcp_rate" 'BEGIN { print (b > 0 ? a / b : 0) }')"

[[ $trace == -strace ]] || exit 0
# System calls per packet: the client and the server each under strace -c, per offload.
# Packets are counted as the bytes over 1350 (the transport's packet size), a lower bound.
echo
for offload in true false; do
  ip netns exec "$ns" strace -f -c -o "$work/server.strace" "$server_bin" serve \
    -key-file "$work/server.key" -udp 10.201.0.2:0 -allow-private -udp-offload="$offload" \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  udp=$(wait_line "$work/server.out" udp)
  run strace -f -c -o "$work/client.strace" "$client_bin" tunnel \
    -server-key-file "$work/server.key" -udp "$udp" -udp-offload "$offload" >/dev/null
  # strace keeps running while its tracee does: end the server itself.
  kill -TERM $(cat /proc/"$server_pid"/task/*/children) 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  sleep 0.5
  packets=$((bytes / 1350))
  for side in client server; do
    calls=$(awk '$NF ~ /^(sendmmsg|recvmmsg|sendmsg|recvmsg|sendto|recvfrom)$/ { s += $4 } END { print s + 0 }' "$work/$side.strace")
    printf 'offload=%-5s %-6s datagram syscalls %8d  per packet %.4f  (' "$offload" "$side" "$calls" \
      "$(awk -v c="$calls" -v p="$packets" 'BEGIN { print c / p }')"
    awk '$NF ~ /^(sendmmsg|recvmmsg|sendmsg|recvmsg|sendto|recvfrom|epoll_wait|epoll_ctl)$/ { printf "%s %s ", $NF, $4 }' "$work/$side.strace"
    echo ")"
  done
done
