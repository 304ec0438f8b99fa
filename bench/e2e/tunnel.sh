#!/usr/bin/env bash
# The whole client measured in the lab of tests/e2e/lab.sh: iperf3 (one stream, CUBIC on the
# program's side) each way through the tunnel (the real daemon in the client namespace, the
# real mirvak-server, iperf3 at the sites behind it) beside the direct path of the same run
# (client -> router -> the server's host, on a port the router lets through, no tunnel) and
# through wireguard-go between the client and the server's host over the same router (MTU 1420,
# its UDP port let through for that row only, before the tunnel starts);
# then ping through the tunnel beside ping to the router direct (rounds of 200 pings each,
# taken in turn while the tunnel is up, so that both see the same load; the median of the
# rounds' medians, and what the tunnel adds to it: target <= 200 us; and the CPU time the
# daemon and the server spend per echo), and the daemon's RSS; then
# what an idle tunnel costs: the daemon's wake-ups over 20 s (every thread's count of times
# it was scheduled, /proc/PID/task/*/schedstat, and the voluntary context switches of
# /proc/PID/task/*/status; target <= 10), and the RSS that 1,000 idle TCP connections through
# the tunnel add (each checked end to end with one echoed byte; target <= 10 MB).
# No delay, no loss, MTU 1500 on every veth (the direct path keeps the veths' offloads).
#
#   bench/e2e/tunnel.sh [BUILD_DIR] [SECONDS] [idle|ping]   (defaults: build, 10; "idle": only
#                                       the idle rows; "ping": only the ping rows)
# PING_ROUNDS sets the number of ping rounds (default 5). For the idle rows, IDLE_TRACE=FILE
# also records the daemon's system calls over another 20 s of the idle tunnel (strace -f -tt:
# every thread's return from a wait is one wake-up, and the calls after it show its cause),
# and IDLE_HEAP=FILE follows the daemon with heaptrack while the 1,000 connections open and
# idle, then kills it with them open (heaptrack_print -f FILE.zst: what they hold, by
# allocating call stack).
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${2:-10}
only=${3:-}
[[ -z $only || $only == idle || $only == ping ]] || { echo "tunnel.sh: unknown mode $only" >&2; exit 2; }
ping_rounds=${PING_ROUNDS:-5}
source tests/e2e/common.sh
for p in iperf3 wireguard-go wg; do
  command -v $p >/dev/null || { echo "missing $p (scripts/setup installs it)" >&2; exit 2; }
done
e2e_init "${1:-build}"
lab_up
server_up
daemon_up
in_sites iperf3 -s -B 198.18.1.2 -p 5201 -D
in_server iperf3 -s -B 198.18.2.2 -p 4443 -D
sleep 0.3

# gbits ARGS...: one iperf3 run from the client, its receiver's rate in Gbit/s.
gbits() {
  in_client iperf3 -J -C cubic -t "$secs" "$@" |
    python3 -c 'import json,sys; j=json.load(sys.stdin); print("%.3f" % (j["end"]["sum_received"]["bits_per_second"] / 1e9))'
}
median_rtt() {  # ping ADDR: the median round trip in microseconds of 200 pings
  in_client ping -c 200 -i 0.01 -n "$1" |
    awk -F'time=' '/time=/ {split($2, a, " "); print a[1] * 1000}' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}
median_of() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# ping_rows: rounds of ping to the router direct and through the tunnel to the sites, in turn
# (the tunnel is up: the router's own subnet stays on the veth), then the summary line.
# Also what the echoes cost on a CPU: the daemon's and the server's threads' time over the
# tunnel's rounds (/proc/PID/task/*/schedstat), per echo.
cpu_ns() { local t=0 a f; for f in /proc/"$1"/task/*/schedstat; do read -r a _ <"$f" && t=$((t + a)); done; echo $t; }
ping_rows() {
  local d=() t=() dm tm d0 d1 s0 s1 dsum=0 ssum=0
  in_client ping -c 3 -i 0.1 -n 198.18.1.2 >/dev/null || true  # the echo stream's dial
  for _ in $(seq "$ping_rounds"); do
    d+=("$(median_rtt 198.18.0.254)")
    d0=$(cpu_ns "$daemon_pid") s0=$(cpu_ns "$server_pid")
    t+=("$(median_rtt 198.18.1.2)")
    d1=$(cpu_ns "$daemon_pid") s1=$(cpu_ns "$server_pid")
    dsum=$((dsum + d1 - d0)) ssum=$((ssum + s1 - s0))
  done
  dm=$(median_of "${d[@]}") tm=$(median_of "${t[@]}")
  echo "ping median ($ping_rounds rounds of 200): direct to the router ${dm} us (${d[*]}), through the tunnel to the sites ${tm} us (${t[*]}), added $(echo "$tm - $dm" | bc) us (target <= 200); per echo on a CPU: daemon $((dsum / ping_rounds / 200 / 1000)) us, server $((ssum / ping_rounds / 200 / 1000)) us"
}

rss() { awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status"; }  # ip netns exec and env exec the daemon
# Times the daemon's threads were scheduled, and their voluntary context switches.
runs() { local t=0 n f; for f in /proc/"$daemon_pid"/task/*/schedstat; do read -r _ _ n <"$f" && t=$((t + n)); done; echo $t; }
vswitches() { cat /proc/"$daemon_pid"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {v += $2} END {print v}'; }

if [[ $only == ping ]]; then
  a=$(ctl "$(start_req)")
  [[ $a == "{}" ]] || fail "start answered $a"
  wait_state on 15
  ping_rows
  ctl '{"op":"stop"}' >/dev/null
  exit 0
fi

# wg_rows: iperf3 both ways through wireguard-go, client 10.99.0.1 to the server's host 10.99.0.2;
# sets wg_up and wg_down (Gbit/s) and takes the devices and the router's rule down again.
wg_rows() {
  local wc=mwgc$$ ws=mwgs$$ h
  in_router() { ip netns exec "$LAB-router" "$@"; }
  (umask 077 && wg genkey >"$work/wc.key" && wg genkey >"$work/ws.key")
  in_router nft insert rule inet lab forward iifname "r-c" ip daddr 198.18.2.2 udp dport 51820 accept
  ip netns exec "$LAB-client" env WG_PROCESS_FOREGROUND=1 wireguard-go "$wc" >"$work/wgc.log" 2>&1 &
  bg_pids+=($!)
  ip netns exec "$LAB-server" env WG_PROCESS_FOREGROUND=1 wireguard-go "$ws" >"$work/wgs.log" 2>&1 &
  bg_pids+=($!)
  for _ in $(seq 100); do in_client ip link show "$wc" >/dev/null 2>&1 && in_server ip link show "$ws" >/dev/null 2>&1 && break; sleep 0.05; done
  in_client wg set "$wc" private-key "$work/wc.key" listen-port 51820 \
    peer "$(wg pubkey <"$work/ws.key")" endpoint 198.18.2.2:51820 allowed-ips 10.99.0.2/32
  in_server wg set "$ws" private-key "$work/ws.key" listen-port 51820 \
    peer "$(wg pubkey <"$work/wc.key")" endpoint 198.18.0.1:51820 allowed-ips 10.99.0.1/32
  in_client ip addr add 10.99.0.1/24 dev "$wc"
  in_server ip addr add 10.99.0.2/24 dev "$ws"
  in_client ip link set "$wc" mtu 1420 up
  in_server ip link set "$ws" mtu 1420 up
  in_server iperf3 -s -B 10.99.0.2 -p 5202 -D --pidfile "$work/wg-iperf3.pid"
  sleep 0.3
  wg_up=$(gbits -c 10.99.0.2 -p 5202)
  wg_down=$(gbits -c 10.99.0.2 -p 5202 -R)
  kill "$(cat "$work/wg-iperf3.pid")" 2>/dev/null || true
  in_client ip link del "$wc" 2>/dev/null || true
  in_server ip link del "$ws" 2>/dev/null || true
  h=$(in_router nft -a list chain inet lab forward | awk '/udp dport 51820/ {print $NF}')
  if [[ -n $h ]]; then in_router nft delete rule inet lab forward handle "$h"; fi
}

if [[ -z $only ]]; then
  echo "setup: lab namespaces, veth MTU 1500, no delay, no loss, no policer; iperf3 -C cubic, 1 stream, ${secs}s"
  direct_up=$(gbits -c 198.18.2.2 -p 4443)
  direct_down=$(gbits -c 198.18.2.2 -p 4443 -R)
  wg_rows

  a=$(ctl "$(start_req)")
  [[ $a == "{}" ]] || fail "start answered $a"
  wait_state on 15
  rss0=$(rss)
  tun_up=$(gbits -c 198.18.1.2 -p 5201)
  tun_down=$(gbits -c 198.18.1.2 -p 5201 -R)
  ping_line=$(ping_rows)
  ctl '{"op":"stop"}' >/dev/null

  ratio() { echo "scale=2; $1 / $2" | bc; }
  printf '%-22s %10s %10s\n' path "up Gbit/s" "down Gbit/s"
  printf '%-22s %10s %10s\n' direct "$direct_up" "$direct_down"
  printf '%-22s %10s %10s\n' "wireguard-go" "$wg_up" "$wg_down"
  printf '%-22s %10s %10s\n' "tunnel (udp+tcp paths)" "$tun_up" "$tun_down"
  printf '%-22s %10s %10s\n' "tunnel / direct" "$(ratio "$tun_up" "$direct_up")" "$(ratio "$tun_down" "$direct_down")"
  printf '%-22s %10s %10s\n' "tunnel / wireguard-go" "$(ratio "$tun_up" "$wg_up")" "$(ratio "$tun_down" "$wg_down")"
  echo "$ping_line"
  echo "daemon RSS with the tunnel up: ${rss0} kB"
fi

# --- an idle tunnel: wake-ups over 20 s, then 1,000 idle TCP connections
in_sites python3 "$e2e_dir/hold.py" serve 198.18.1.2 9000 >"$work/hold.out" 2>&1 &
bg_pids+=($!)
for _ in $(seq 100); do [[ -s $work/hold.out ]] && break; sleep 0.05; done
a=$(ctl "$(start_req)")
[[ $a == "{}" ]] || fail "start answered $a"
wait_state on 15
sleep 5  # the start's own work settles (joins, first acknowledgements)
r0=$(runs) v0=$(vswitches)
sleep 20
r1=$(runs) v1=$(vswitches)
echo "idle tunnel, 20 s: the daemon's threads scheduled $((r1 - r0)) times, $((v1 - v0)) voluntary switches (target <= 10)"
if [[ -n ${IDLE_TRACE:-} ]]; then
  # Each wake-up's cause: every system call of the daemon's threads over another 20 s, with
  # thread ids and times (a thread's return from its wait is one wake-up).
  timeout -s INT 20 strace -f -tt -qq -p "$daemon_pid" -o "$IDLE_TRACE" || true
  echo "idle tunnel: the daemon's system calls over 20 s are in $IDLE_TRACE; its wake-ups (time, thread, the calls after each):"
  python3 "$(dirname "$0")/wakeups.py" "$IDLE_TRACE"
fi

idle_rss0=$(rss)
if [[ -n ${IDLE_HEAP:-} ]]; then
  # What the idle connections hold, by allocating call stack: heaptrack follows the daemon
  # from here on; what is still allocated when the daemon is killed at the end is theirs.
  heaptrack -o "$IDLE_HEAP" -p "$daemon_pid" >"$work/heaptrack.out" 2>&1 &
  bg_heap=$!
  sleep 3
fi
n=1000
coproc opener { ulimit -n 4096; exec ip netns exec "$LAB-client" python3 "$e2e_dir/hold.py" open 198.18.1.2 9000 "$n"; }
bg_pids+=("$opener_PID")
read -r -t 120 line <&"${opener[0]}" || fail "the idle connections did not open"
[[ $line == "open $n" ]] || fail "opener: $line"
sleep 5
idle_rss1=$(rss)
r0=$(runs)
sleep 20
r1=$(runs)
kb=$((idle_rss1 - idle_rss0))
echo "$n idle TCP connections through the tunnel: daemon RSS ${idle_rss0} -> ${idle_rss1} kB, +${kb} kB ($(echo "scale=1; $kb / 1024" | bc) MB; target <= 10 MB); $((r1 - r0)) wake-ups over 20 s while they idle"
if [[ -n ${IDLE_HEAP:-} ]]; then
  kill -9 "$daemon_pid"; wait "$bg_heap" 2>/dev/null || true
  echo "heap of the idle connections: heaptrack_print -f $IDLE_HEAP.* (the daemon was killed with them open)"
  exit 0
fi
exec {opener[1]}>&-
ctl '{"op":"stop"}' >/dev/null
