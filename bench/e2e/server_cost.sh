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
# /proc/PID/stat around the transfer), the wake-ups per GB (the context switches of the
# server's threads, from /proc/PID/task/*/status) and, from a second transfer, the system
# calls per GB carried and the bytes per call of the destination writes: counted by the
# kernel's system-call tracepoints under `perf stat` where perf can, else under `strace -c
# -f` (which slows the server down enough to change how its reads batch).
#
#   bench/e2e/server_cost.sh [BUILD_DIR] [BYTES] [SERVER_BIN...]
#
# BUILD_DIR holds bench/e2e/mirvak-e2e-client (and the server, when no SERVER_BIN is given;
# default: build). BYTES defaults to 256 MiB. Several SERVER_BINs (say, one built before a
# change and one after) are measured one after the other on the same link, RUNS times each
# (default 1; the runs alternate between the binaries). Run as root.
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
runs=${RUNS:-1}
# How the system calls are counted: perf's tracepoints, else strace, else not at all.
counter=none
calls=(recvmmsg recvfrom recvmsg epoll_wait epoll_ctl sendmmsg sendto sendmsg write writev
  timerfd_settime futex)
if command -v perf >/dev/null && perf stat -e syscalls:sys_enter_recvmmsg true >/dev/null 2>&1; then
  counter=perf
elif command -v strace >/dev/null; then
  counter=strace
else
  echo "neither perf nor strace: no system call mix" >&2
fi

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

# Context switches of every thread of a process (each is a wake-up of a thread that slept
# or was preempted).
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {print n + 0}'
}

# measure BIN: one server, one measured transfer, one counted transfer.
measure() {
  local bin=$1
  ip netns exec "$ns" "$bin" serve -key-file "$work/server.key" -udp 198.18.2.2:4433 \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  wait_line "$work/server.out" udp >/dev/null

  read -r u0 s0 < <(cpu_ticks "$server_pid")
  w0=$(switches "$server_pid")
  line=$(transfer "$server_pid")
  read -r u1 s1 < <(cpu_ticks "$server_pid")
  w1=$(switches "$server_pid")
  secs=$(field "$line" seconds)
  echo "$bin"
  awk -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v t="$ticks" -v b="$bytes" -v secs="$secs" \
    -v w=$((w1 - w0)) -v srtt="$(field "$line" srtt_ms)" -v lost="$(field "$line" packets_lost)" \
    -v sent="$(field "$line" packets_sent)" 'BEGIN {
    gb = b / 1e9; user = u / t; sys = s / t
    f = "  rate %.1f Mbit/s; server CPU %.2f s/GB (user %.2f, kernel %.2f; %.0f%% kernel), %.1f%% of a core\n"
    printf f, b * 8 / secs / 1e6, (user + sys) / gb, user / gb, sys / gb,
      ((user + sys) > 0 ? 100 * sys / (user + sys) : 0), 100 * (user + sys) / secs
    printf "  %.0f wake-ups per GB; client: smoothed RTT %s ms, %s of %s packets lost\n",
      w / gb, srtt, lost, sent }'

  case $counter in
    perf)
      local ev=()
      for c in "${calls[@]}"; do ev+=(-e "syscalls:sys_enter_$c"); done
      perf stat -x, "${ev[@]}" -p "$server_pid" -o "$work/calls.csv" 2>/dev/null &
      count_pid=$!
      sleep 0.5
      transfer "$server_pid" >/dev/null
      kill -INT "$count_pid"
      wait "$count_pid" 2>/dev/null || true
      # Lines "count,,syscalls:sys_enter_NAME,...": as "count name", the way strace gives them.
      awk -F, '$3 ~ /^syscalls:sys_enter_/ && $1 ~ /^[0-9]+$/ && $1 > 0 {
        sub(/^syscalls:sys_enter_/, "", $3); print $1, $3 }' "$work/calls.csv" |
        sort -rn >"$work/calls.txt"
      ;;
    strace)
      strace -c -f -U calls,errors,name -S calls -o "$work/strace.txt" -p "$server_pid" 2>/dev/null &
      count_pid=$!
      sleep 0.5
      transfer "$server_pid" >/dev/null
      kill -INT "$count_pid"
      wait "$count_pid" 2>/dev/null || true
      awk 'NR > 2 && $NF != "total" && $1 ~ /^[0-9]+$/ { print $1, $NF }' "$work/strace.txt" \
        >"$work/calls.txt"
      ;;
  esac
  if [[ $counter != none ]]; then
    echo "  system calls per GB carried (a second transfer, counted by $counter):"
    awk -v b="$bytes" '{ printf "    %-16s %10.0f\n", $2, $1 / (b / 1e9) }' "$work/calls.txt" | head -n 12
    # Destination writes: the bytes of every write-type call over their count.
    w=$(awk '$2 ~ /^(write|writev|sendmsg|sendto)$/ {n += $1} END {print n + 0}' "$work/calls.txt")
    ((w > 0)) && awk -v b="$bytes" -v n="$w" 'BEGIN { printf "    %.0f bytes per destination write call\n", b / n }'
  fi
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}

for ((run = 1; run <= runs; run++)); do
  ((runs > 1)) && echo "run $run of $runs"
  for bin in "${servers[@]}"; do measure "$bin"; done
done
