#!/usr/bin/env bash
# What mirvak-server spends per byte it carries: one bulk stream from the benchmark client
# through the server to a TCP sink, over a link of 100 Mbit/s, in namespaces of the script's
# own:
#
#   client 198.18.0.1 -- router 198.18.0.254 | 198.18.2.254 -- 198.18.2.2 server
#   server 198.18.1.1 --veth, no delay-- 198.18.1.2 sink (checks every byte)
#
# The router's link: mirvak-linkem each way (100 Mbit/s, 20 ms of delay each way, a drop-tail
# queue of one bandwidth-delay product) when BUILD_DIR has it, else tc tbf at 100 Mbit/s each
# way without delay (this kernel has no netem).
#
# For each server binary it prints the CPU seconds per GB carried (utime and stime from
# /proc/PID/stat around the transfer) and, from a second transfer under `strace -c -f`, the
# system calls per GB carried and the bytes per call of the destination writes.
#
#   bench/e2e/server_cost.sh [BUILD_DIR] [BYTES] [SERVER_BIN...]
#
# BUILD_DIR holds bench/e2e/mirvak-e2e-client (and the server, when no SERVER_BIN is given;
# default: build). BYTES defaults to 256 MiB. Several SERVER_BINs (say, one built before a
# change and one after) are measured one after the other on the same link. Run as root.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
bytes=${2:-268435456}
shift 2 2>/dev/null || shift $#
servers=("$@")
((${#servers[@]})) || servers=("$build/apps/mirvak-server/mirvak-server")
client_bin=$build/bench/e2e/mirvak-e2e-client
for b in "$client_bin" "${servers[@]}"; do
  [[ -x $b ]] || { echo "missing $b (build mirvak-server and mirvak-e2e-client)" >&2; exit 2; }
done
for p in ip tc; do command -v $p >/dev/null || { echo "missing $p" >&2; exit 2; }; done
have_strace=1
command -v strace >/dev/null || { have_strace=0; echo "strace missing: no system call mix" >&2; }

linkem=$build/bench/e2e/mirvak-linkem
[[ -x $linkem ]] && command -v iptables >/dev/null || linkem=

p=sc$$
nc=$p-c nr=$p-r ns=$p-s nk=$p-k
work=$(mktemp -d)
pids=()
cleanup() {
  set +e
  for x in "${pids[@]}"; do kill "$x" 2>/dev/null; done
  for x in "${pids[@]}"; do wait "$x" 2>/dev/null; done
  for n in $nc $nr $ns $nk; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# veth NS_A NAME_A ADDR_A NS_B NAME_B ADDR_B: a pair between two namespaces.
veth() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}
for n in $nc $nr $ns $nk; do ip netns add "$n"; ip -n "$n" link set lo up; done
veth "$nc" "$p-cr" 198.18.0.1/24 "$nr" "$p-rc" 198.18.0.254/24
veth "$nr" "$p-rs" 198.18.2.254/24 "$ns" "$p-sr" 198.18.2.2/24
veth "$ns" "$p-sk" 198.18.1.1/24 "$nk" "$p-ks" 198.18.1.2/24
ip netns exec "$nr" sysctl -qw net.ipv4.ip_forward=1
ip -n "$nc" route add 198.18.2.0/24 via 198.18.0.254
ip -n "$ns" route add 198.18.0.0/24 via 198.18.2.254
if [[ -n $linkem ]]; then
  link="mirvak-linkem at 100 Mbit/s, 20 ms each way, a queue of one BDP"
  for q in 0 1; do
    ip netns exec "$nr" "$linkem" -queue $q -rate 100 -delay 20 -limit 500000 >"$work/linkem$q.out" 2>&1 &
    pids+=($!)
  done
  for q in 0 1; do
    for _ in $(seq 100); do grep -q '^ready' "$work/linkem$q.out" && break; sleep 0.02; done
    grep -q '^ready' "$work/linkem$q.out" || { echo "mirvak-linkem did not start" >&2; exit 1; }
  done
  ip netns exec "$nr" iptables -A FORWARD -i "$p-rc" -o "$p-rs" -j NFQUEUE --queue-num 0
  ip netns exec "$nr" iptables -A FORWARD -i "$p-rs" -o "$p-rc" -j NFQUEUE --queue-num 1
else
  link="tc tbf at 100 Mbit/s each way, no delay"
  tc -n "$nr" qdisc add dev "$p-rs" root tbf rate 100mbit burst 16kb latency 20ms
  tc -n "$nr" qdisc add dev "$p-rc" root tbf rate 100mbit burst 16kb latency 20ms
fi

# shellcheck source=lib.sh
source bench/e2e/lib.sh  # the working directory is the repository's top

ip netns exec "$nk" "$client_bin" sink -listen 198.18.1.2:0 >"$work/sink.out" 2>&1 &
sink_pid=$!
pids+=("$sink_pid")
sink=$(wait_line "$work/sink.out" sink)

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14, $15}' "/proc/$1/stat"; }  # utime stime

# transfer SERVER_PID: one client run; prints its result line (fails unless every byte arrived).
transfer() {
  local out
  out=$(ip netns exec "$nc" "$client_bin" tunnel -server-key-file "$work/server.key" \
    -udp 198.18.2.2:4433 -sink "$sink" -bytes "$bytes" -server-pid "$1" -sink-pid "$sink_pid" \
    2>>"$work/client.err" | grep '^result ') || true
  if [[ $out != *" verified=1 "* ]]; then
    echo "transfer failed: $out" >&2
    tail -n 20 "$work/client.err" >&2
    return 1
  fi
  echo "$out"
}
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }

echo "setup: $link; one stream of $bytes bytes client -> server -> sink over UDP"
"${servers[0]}" genkey -key-file "$work/server.key" >/dev/null
for bin in "${servers[@]}"; do
  ip netns exec "$ns" "$bin" serve -key-file "$work/server.key" -udp 198.18.2.2:4433 \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  wait_line "$work/server.out" udp >/dev/null

  read -r u0 s0 < <(cpu_ticks "$server_pid")
  line=$(transfer "$server_pid")
  read -r u1 s1 < <(cpu_ticks "$server_pid")
  secs=$(field "$line" seconds)
  echo "$bin"
  awk -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v t="$ticks" -v b="$bytes" -v secs="$secs" 'BEGIN {
    gb = b / 1e9; user = u / t; sys = s / t
    f = "  rate %.1f Mbit/s; server CPU %.2f s/GB (user %.2f, kernel %.2f; %.0f%% kernel), %.1f%% of a core\n"
    printf f, b * 8 / secs / 1e6, (user + sys) / gb, user / gb, sys / gb,
      ((user + sys) > 0 ? 100 * sys / (user + sys) : 0), 100 * (user + sys) / secs }'

  if ((have_strace)); then
    strace -c -f -U calls,errors,name -S calls -o "$work/strace.txt" -p "$server_pid" 2>/dev/null &
    strace_pid=$!
    sleep 0.5
    transfer "$server_pid" >/dev/null
    kill -INT "$strace_pid"
    wait "$strace_pid" 2>/dev/null || true
    echo "  system calls per GB carried (a second transfer under strace -c -f):"
    awk -v b="$bytes" 'NR > 2 && $NF != "total" && $1 ~ /^[0-9]+$/ {
      printf "    %-16s %10.0f\n", $NF, $1 / (b / 1e9) }' "$work/strace.txt" | head -n 12
    # Destination writes: the bytes of every write-type call over their count.
    w=$(awk '$NF ~ /^(write|writev|sendmsg|sendto)$/ && $1 ~ /^[0-9]+$/ {n += $1} END {print n + 0}' "$work/strace.txt")
    ((w > 0)) && awk -v b="$bytes" -v n="$w" 'BEGIN { printf "    %.0f bytes per destination write call\n", b / n }'
  fi
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
done
