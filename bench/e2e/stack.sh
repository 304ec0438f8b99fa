#!/usr/bin/env bash
# The stack alone, measured with real kernel TCP at both ends, beside a plain veth pair in
# the same run:
#   - one iperf3 stream (CUBIC) each way between a namespace and a real iperf3 server through
#     the stack (`mirvak-tunsink -connect 127.0.0.1:5201`: the program's TCP ends in the
#     stack, a plain splice carries it to the server over the namespace's loopback), with
#     the TUN offloads (64 KiB segments) and without them (-no-offload), and without them
#     and without the kernel's receive thread (-no-rx-thread: each TUN write runs the
#     program's TCP receive inline, as before the thread);
#   - the tool's CPU time per GB carried in each of those runs, all its threads and its loop
#     thread alone (the stack's own work and the splice's socket reads; the splice's socket
#     writes run on a thread of their own);
#   - the same iperf3 over a veth pair between two namespaces, with the veth offloads off
#     (MTU 1500, one packet per segment, as through the TUN device) and on (the kernel's
#     best case);
#   - the tool's RSS before and after 1,000 idle TCP connections through the stack;
#   - how often the idle stack (1,000 connections open) wakes in 20 seconds.
#
#   bench/e2e/stack.sh [BUILD_DIR] [SECONDS]        (defaults: build, 10)
#
# Everything runs in namespaces this script makes and removes; nothing leaves them.
set -euo pipefail

build=${1:-build}
secs=${2:-10}
sink=$build/tools/mirvak-tunsink/mirvak-tunsink
[[ -x $sink ]] || { echo "missing $sink (ninja mirvak-tunsink)" >&2; exit 2; }
for p in iperf3 ethtool python3; do
  command -v $p >/dev/null || { echo "missing $p (scripts/setup installs it)" >&2; exit 2; }
done

. "$(dirname "$0")/lib.sh"
two_namespaces mstk

# The stack: namespace A, device mtb0 routed for 198.18.2.0/24, iperf3 server on A's lo.
ip netns exec "$a" ip addr add 198.18.0.1/32 dev lo
ip netns exec "$a" iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 &
ip netns exec "$a" "$sink" -name mtb0 -mtu 1500 -connect 127.0.0.1:5201 >"$work/name" 2>"$work/log" &
for _ in $(seq 50); do [[ -s $work/name ]] && break; sleep 0.05; done
ip netns exec "$a" ip link set mtb0 up
ip netns exec "$a" ip route add 198.18.2.0/24 dev mtb0
ip netns exec "$a" "$sink" -name mtn0 -mtu 1500 -no-offload -connect 127.0.0.1:5201 >"$work/nname" 2>"$work/nlog" &
for _ in $(seq 50); do [[ -s $work/nname ]] && break; sleep 0.05; done
ip netns exec "$a" ip link set mtn0 up
ip netns exec "$a" ip route add 198.18.5.0/24 dev mtn0
ip netns exec "$a" "$sink" -name mtq0 -mtu 1500 -no-offload -no-rx-thread -connect 127.0.0.1:5201 >"$work/qname" 2>"$work/qlog" &
for _ in $(seq 50); do [[ -s $work/qname ]] && break; sleep 0.05; done
ip netns exec "$a" ip link set mtq0 up
ip netns exec "$a" ip route add 198.18.6.0/24 dev mtq0

# The plain path: a veth pair between A and B, iperf3 server in B.
ip link add va$$ type veth peer name vb$$
ip link set va$$ netns "$a"
ip link set vb$$ netns "$b"
ip netns exec "$a" ip addr add 198.18.3.1/24 dev va$$
ip netns exec "$b" ip addr add 198.18.3.2/24 dev vb$$
ip netns exec "$a" ip link set va$$ up mtu 1500
ip netns exec "$b" ip link set vb$$ up mtu 1500
ip netns exec "$b" iperf3 -s -B 198.18.3.2 -p 5201 >/dev/null 2>&1 &
sleep 0.5

rate() {  # namespace target [-R] -> Gbit/s received
  local out
  out=$(ip netns exec "$1" iperf3 -c "$2" -t "$secs" -C cubic ${3:-} -J)
  echo "$out" > "$work/last.json"
  echo "$out" | python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
}
pidof_sink() {  # device name -> the tunsink serving it
  for p in $(ip netns pids "$a"); do
    if tr '\0' ' ' </proc/"$p"/cmdline 2>/dev/null | grep -q -- "-name $1 "; then echo "$p"; fi
  done
}
cputicks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
# The loop thread alone (the process's first thread: the stack, its handlers, the splice's
# socket reads); the splice's send thread and the device's reader and writer threads are
# the rest.
looptick() { awk '{print $14 + $15}' /proc/"$1"/task/"$1"/stat; }
# rate_cpu PID target [-R] -> "Gbit/s cpu loop": the rate, and the sink's CPU time (all its
# threads, then its loop thread) per GB carried, figures that a busy machine disturbs less
# than the rate.
rate_cpu() {
  local t0 l0 r t1 l1
  t0=$(cputicks "$1")
  l0=$(looptick "$1")
  r=$(rate "$a" "$2" ${3:-})
  t1=$(cputicks "$1")
  l1=$(looptick "$1")
  echo "$r $(python3 -c "import json; b=json.load(open('$work/last.json'))['end']['sum_received']['bytes']; t=$(getconf CLK_TCK) * (b / 1e9); print('%.2f %.2f' % (($t1 - $t0) / t, ($l1 - $l0) / t))")"
}
offloads() {  # on|off for both veth ends
  ip netns exec "$a" ethtool -K va$$ tso "$1" gso "$1" gro "$1" >/dev/null 2>&1 || true
  ip netns exec "$b" ethtool -K vb$$ tso "$1" gso "$1" gro "$1" >/dev/null 2>&1 || true
}

echo "setup: one iperf3 stream, CUBIC, ${secs} s each, MTU 1500, no loss, no delay"
echo "       stack: mirvak-tunsink -connect 127.0.0.1:5201, with and without TUN offloads"
opid=$(pidof_sink mtb0)
npid=$(pidof_sink mtn0)
read -r stack_up stack_up_cpu stack_up_loop <<<"$(rate_cpu "$opid" 198.18.2.7)"
read -r stack_down stack_down_cpu stack_down_loop <<<"$(rate_cpu "$opid" 198.18.2.7 -R)"
read -r plain_up plain_up_cpu plain_up_loop <<<"$(rate_cpu "$npid" 198.18.5.7)"
read -r plain_down plain_down_cpu plain_down_loop <<<"$(rate_cpu "$npid" 198.18.5.7 -R)"
qpid=$(pidof_sink mtq0)
read -r inline_up inline_up_cpu inline_up_loop <<<"$(rate_cpu "$qpid" 198.18.6.7)"
read -r inline_down inline_down_cpu inline_down_loop <<<"$(rate_cpu "$qpid" 198.18.6.7 -R)"
offloads off
veth_up=$(rate "$a" 198.18.3.2)
veth_down=$(rate "$a" 198.18.3.2 -R)
offloads on
vetho_up=$(rate "$a" 198.18.3.2)
vetho_down=$(rate "$a" 198.18.3.2 -R)

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
echo
echo "| path | program -> server (Gbit/s) | server -> program (Gbit/s) |"
echo "| --- | --- | --- |"
echo "| through the stack, TUN offloads | $stack_up | $stack_down |"
echo "| through the stack, no offloads | $plain_up | $plain_down |"
echo "| through the stack, no offloads, no receive thread | $inline_up | $inline_down |"
echo "| veth, offloads off | $veth_up | $veth_down |"
echo "| veth, offloads on | $vetho_up | $vetho_down |"
echo "| stack no offloads / veth offloads off | $(ratio "$plain_up" "$veth_up") | $(ratio "$plain_down" "$veth_down") |"
echo "| stack offloads / veth offloads on | $(ratio "$stack_up" "$vetho_up") | $(ratio "$stack_down" "$vetho_down") |"
echo
echo "| tunsink CPU time, seconds per GB: all threads (loop thread) | program -> server | server -> program |"
echo "| --- | --- | --- |"
echo "| TUN offloads | $stack_up_cpu ($stack_up_loop) | $stack_down_cpu ($stack_down_loop) |"
echo "| no offloads | $plain_up_cpu ($plain_up_loop) | $plain_down_cpu ($plain_down_loop) |"
echo "| no offloads, no receive thread | $inline_up_cpu ($inline_up_loop) | $inline_down_cpu ($inline_down_loop) |"

# Idle connections: a discard sink on its own device; 1,000 connections held open.
ip netns exec "$a" "$sink" -name mtd0 -discard >"$work/dname" 2>"$work/dlog" &
for _ in $(seq 50); do [[ -s $work/dname ]] && break; sleep 0.05; done
ip netns exec "$a" ip link set mtd0 up
ip netns exec "$a" ip route add 198.18.4.0/24 dev mtd0
dpid=""
for p in $(ip netns pids "$a"); do
  if tr '\0' ' ' </proc/"$p"/cmdline 2>/dev/null | grep -q -- "-name mtd0"; then dpid=$p; fi
done
rss() { awk '/VmRSS/ {print $2}' /proc/"$dpid"/status; }
wakes() { awk '/voluntary_ctxt_switches/ {s += $2} END {print s}' /proc/"$dpid"/status; }
sleep 0.5
before=$(rss)
ip netns exec "$a" python3 - "$work/ready" <<'PY' &
import socket, sys, time
socks = []
for i in range(1000):
    s = socket.create_connection(("198.18.4.%d" % (1 + i % 200), 9000 + i // 200))
    socks.append(s)
open(sys.argv[1], "w").write("ready")
time.sleep(40)
PY
for _ in $(seq 200); do [[ -s $work/ready ]] && break; sleep 0.1; done
sleep 1
after=$(rss)
w0=$(wakes)
sleep 20
w1=$(wakes)
echo
echo "idle: 1,000 connections raise the tool's RSS from ${before} KiB to ${after} KiB" \
     "(+$((after - before)) KiB, $(( (after - before) * 1024 / 1000 )) bytes a connection)"
echo "idle: the process woke $((w1 - w0)) times in 20 s with 1,000 idle connections open"
