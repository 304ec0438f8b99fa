#!/usr/bin/env bash
# The tunnel's data path end to end: one iperf3 stream (CUBIC) from a client namespace
# through its TUN device, the user-space stack, the TCP forwarder and one UDP session path
# to mirvak-server and an iperf3 server in a server namespace; beside it, in the same run,
# the same iperf3 over the plain veth between the namespaces and through wireguard-go
# (wg set up over the same veth). Also ping through the tunnel against the direct ping.
#
#   bench/e2e/forward.sh [BUILD_DIR] [SECONDS] [ping]
#
# BUILD_DIR holds apps/mirvak-server/mirvak-server and tools/mirvak-tunfwd/mirvak-tunfwd
# (default: build); each iperf3 run lasts SECONDS (default 8). Needs root, iperf3, ping,
# wireguard-go and wg. No link conditions: no delay, rate limit, loss or policer.
# The ping rows are rounds of 200 pings direct and through the tunnel, taken in turn (the
# median of the rounds' medians); PING_ROUNDS sets their number (default 3). With "ping" only
# the ping rows run (no iperf3, no wireguard-go), with the CPU time that the echoes cost
# mirvak-tunfwd and mirvak-server (their threads' time on a CPU over the tunnel's rounds);
# HOPS=1 then also times each leg of the echoes from packet captures (needs tcpdump).
set -euo pipefail

build=${1:-build}
secs=${2:-8}
only=${3:-}
[[ -z $only || $only == ping ]] || { echo "forward.sh: unknown mode $only" >&2; exit 2; }
ping_rounds=${PING_ROUNDS:-3}
srv=$build/apps/mirvak-server/mirvak-server
fwd=$build/tools/mirvak-tunfwd/mirvak-tunfwd
for b in "$srv" "$fwd"; do
  [[ -x $b ]] || { echo "missing $b (build mirvak-server and mirvak-tunfwd)" >&2; exit 2; }
done
for p in iperf3 ping wireguard-go wg python3; do
  command -v $p >/dev/null || { echo "missing $p (scripts/setup installs it)" >&2; exit 2; }
done

id=$$
C=mbc$id S=mbs$id VC=mbv${id}c VS=mbv${id}s TUN=mbt$id WC=mbw${id}c WS=mbw${id}s
work=$(mktemp -d)
cleanup() {
  for n in $C $S; do
    for p in $(ip netns pids $n 2>/dev/null); do kill $p 2>/dev/null || true; done
  done
  sleep 0.3
  ip netns del $C 2>/dev/null || true
  ip netns del $S 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
inC() { ip netns exec $C "$@"; }
inS() { ip netns exec $S "$@"; }

ip netns add $C
ip netns add $S
ip link add $VC type veth peer name $VS
ip link set $VC netns $C
ip link set $VS netns $S
inC ip link set lo up
inS ip link set lo up
inC ip addr add 198.18.0.1/24 dev $VC
inS ip addr add 198.18.0.2/24 dev $VS
inC ip link set $VC up
inS ip link set $VS up
inS ip addr add 198.18.1.1/32 dev lo
# Static neighbours keep ARP out of the figures.
macC=$(inC cat /sys/class/net/$VC/address)
macS=$(inS cat /sys/class/net/$VS/address)
inC ip neigh replace 198.18.0.2 lladdr $macS dev $VC nud permanent
inS ip neigh replace 198.18.0.1 lladdr $macC dev $VS nud permanent

# The tunnel: mirvak-server in S, mirvak-tunfwd in C with 198.18.1.0/24 routed into its TUN.
$srv genkey -key-file $work/server.key >$work/server.pub
ip netns exec $S $srv serve -key-file $work/server.key -udp 198.18.0.2:0 -tcp 198.18.0.2:0 -allow-private \
  >$work/server.out 2>$work/server.log &
srv_pid=$!
for _ in $(seq 100); do grep -q '^udp ' $work/server.out 2>/dev/null && break; sleep 0.05; done
udp=$(grep -m1 '^udp ' $work/server.out | cut -d' ' -f2)
ip netns exec $C $fwd -server "$udp" -pub "$(head -c 43 $work/server.pub)" -name $TUN >$work/fwd.out 2>$work/fwd.log &
fwd_pid=$!
for _ in $(seq 200); do grep -q '^ready' $work/fwd.out 2>/dev/null && break; sleep 0.05; done
grep -q '^ready' $work/fwd.out || { echo "mirvak-tunfwd did not start:" >&2; cat $work/fwd.log >&2; exit 1; }
inC ip link set $TUN up
inC ip route add 198.18.1.0/24 dev $TUN

median_ping() {  # median_ping ADDRESS: the median round trip in microseconds of 200 pings
  inC ping -n -c 200 -i 0.005 -W 1 "$1" |
    python3 -c 'import re,statistics,sys; t=[float(m) for m in re.findall(r"time=([\d.]+) ms", sys.stdin.read())]; print("%d %d" % (statistics.median(t)*1000, len(t)))'
}
median_of() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# On-CPU nanoseconds of every thread of a process (/proc/PID/task/*/schedstat).
cpu_ns() { local t=0 a f; for f in /proc/"$1"/task/*/schedstat; do read -r a _ <"$f" && t=$((t + a)); done; echo $t; }
# ping_rows: rounds of 200 pings direct and through the tunnel in turn; sets pd and pt (the
# medians of the rounds' medians), nd and nt (replies of the last rounds), and the CPU time
# per echo of the tunnel's rounds in fwd_us and srv_us.
ping_rows() {
  local d=() t=() r f0 f1 s0 s1 fsum=0 ssum=0
  inC ping -n -q -c 3 -i 0.1 198.18.1.1 >/dev/null || true  # the ping flow's dial
  for _ in $(seq "$ping_rounds"); do
    read -r r nd <<<"$(median_ping 198.18.0.2)"
    d+=("$r")
    f0=$(cpu_ns "$fwd_pid") s0=$(cpu_ns "$srv_pid")
    read -r r nt <<<"$(median_ping 198.18.1.1)"
    f1=$(cpu_ns "$fwd_pid") s1=$(cpu_ns "$srv_pid")
    t+=("$r")
    fsum=$((fsum + f1 - f0)) ssum=$((ssum + s1 - s0))
  done
  pd=$(median_of "${d[@]}") pt=$(median_of "${t[@]}")
  fwd_us=$((fsum / ping_rounds / 200 / 1000)) srv_us=$((ssum / ping_rounds / 200 / 1000))
  rounds_d="${d[*]}" rounds_t="${t[*]}"
}
ping_line() {
  echo "ping median ($ping_rounds rounds of 200): direct ${pd} us ($rounds_d; $nd replies), tunnel ${pt} us ($rounds_t; $nt replies), added $((pt - pd)) us; per echo on a CPU: mirvak-tunfwd ${fwd_us} us, mirvak-server ${srv_us} us"
}
# hops: ping through the tunnel with packet captures on the TUN device, both veths and the
# server's loopback (where the echo target lives), then each leg's median and 90th percentile
# from the captures' kernel timestamps, as bench/e2e/ping_hops.sh gives them for the daemon:
# client out (TUN read -> session packet on the client's veth), wire, server in (-> echo
# request on the server's loopback), site, server out (echo reply -> session packet), wire
# back, client in (-> echo reply written to the TUN device). Captures cost a little per hop.
hops() {
  local sport=${udp##*:} caps=() c f
  for c in "$C $TUN tun" "$C $VC cv" "$S $VS sv" "$S lo lo"; do
    set -- $c
    ip netns exec "$1" tcpdump -i "$2" -n -U -s 96 -w "$work/$3.pcap" 2>/dev/null &
    caps+=($!)
  done
  sleep 1
  inC ping -n -q -c "${HOPS_COUNT:-400}" -i 0.01 198.18.1.1 | tail -1
  sleep 0.3
  for c in "${caps[@]}"; do kill -INT "$c" 2>/dev/null || true; done
  sleep 0.5
  for f in tun cv sv lo; do tcpdump -r "$work/$f.pcap" -n -tt 2>/dev/null >"$work/$f.txt"; done
  python3 - "$work" "$sport" <<'PY'
import bisect, re, statistics, sys
d, port = sys.argv[1], sys.argv[2]
def load(name):
    out = []
    for line in open(f"{d}/{name}.txt"):
        f = line.split()
        try:
            out.append((float(f[0]), line))
        except (ValueError, IndexError):
            pass
    return out
tun, cv, sv, lo = (load(n) for n in ("tun", "cv", "sv", "lo"))
def seq(l):
    m = re.search(r"seq (\d+)", l)
    return int(m.group(1)) if m else None
def by_seq(lst, kind):
    return {seq(l): t for t, l in lst if kind in l}
req, rep = by_seq(tun, "echo request"), by_seq(tun, "echo reply")
sreq, srep = by_seq(lo, "echo request"), by_seq(lo, "echo reply")
up = lambda lst: [t for t, l in lst if f"> 198.18.0.2.{port}:" in l]
down = lambda lst: [t for t, l in lst if f"198.18.0.2.{port} > " in l]
cu, cd, su, sd = up(cv), down(cv), up(sv), down(sv)
def first(ts, after, limit):
    i = bisect.bisect_left(ts, after)
    return ts[i] if i < len(ts) and ts[i] <= limit else None
legs = ["client out", "wire", "server in", "site", "server out", "wire back", "client in", "total"]
vals = {k: [] for k in legs}
for s, t0 in req.items():
    if s not in rep or s not in sreq or s not in srep:
        continue
    t7 = rep[s]
    a = first(cu, t0, sreq[s])
    b = first(su, a, sreq[s]) if a else None
    f = first(sd, srep[s], t7)
    g = first(cd, f, t7) if f else None
    if None in (a, b, f, g):
        continue
    for k, v in zip(legs, (a - t0, b - a, sreq[s] - b, srep[s] - sreq[s], f - srep[s], g - f, t7 - g, t7 - t0)):
        vals[k].append(v * 1e6)
n = len(vals["total"])
print(f"{n} of {len(req)} echoes followed on every hop")
if n == 0:
    sys.exit(1)
print(f"{'leg':12s} {'median us':>10s} {'p90 us':>8s}")
for k in legs:
    v = sorted(vals[k])
    print(f"{k:12s} {statistics.median(v):10.1f} {v[(9 * len(v)) // 10]:8.1f}")
PY
}
if [[ $only == ping ]]; then
  ping_rows
  ping_line
  if [[ -n ${HOPS:-} ]]; then hops; fi
  exit 0
fi

# wireguard-go over the same veth: 10.99.0.1 (C) and 10.99.0.2 (S), MTU 1420 (1500 outside).
wg genkey >$work/wc.key
wg genkey >$work/ws.key
inC env WG_PROCESS_FOREGROUND=1 wireguard-go $WC >$work/wgc.log 2>&1 &
inS env WG_PROCESS_FOREGROUND=1 wireguard-go $WS >$work/wgs.log 2>&1 &
for _ in $(seq 100); do inC ip link show $WC >/dev/null 2>&1 && inS ip link show $WS >/dev/null 2>&1 && break; sleep 0.05; done
inC wg set $WC private-key $work/wc.key listen-port 51820 \
  peer "$(wg pubkey <$work/ws.key)" endpoint 198.18.0.2:51820 allowed-ips 10.99.0.2/32
inS wg set $WS private-key $work/ws.key listen-port 51820 \
  peer "$(wg pubkey <$work/wc.key)" endpoint 198.18.0.1:51820 allowed-ips 10.99.0.1/32
inC ip addr add 10.99.0.1/24 dev $WC
inS ip addr add 10.99.0.2/24 dev $WS
inC ip link set $WC mtu 1420 up
inS ip link set $WS mtu 1420 up

inS iperf3 -s -D --pidfile $work/iperf3.pid
sleep 0.3

run() {  # run NAME ADDRESS: one iperf3 stream, CUBIC, from C; prints Gbit/s received
  local out=$work/$1.json
  inC iperf3 -c "$2" -C cubic -t "$secs" -O 1 -J >"$out" 2>&1 || { echo "iperf3 $1 failed:" >&2; cat "$out" >&2; exit 1; }
  python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e9))' "$out"
}
veth=$(run veth 198.18.0.2)
tunnel=$(run tunnel 198.18.1.1)
wgo=$(run wireguard-go 10.99.0.2)
ping_rows

echo "setup: one iperf3 stream, CUBIC, ${secs} s; veth between two namespaces; no delay, rate limit, loss or policer"
echo "setup: tunnel MTU 1500 (TUN, stack, TCP forwarder, one UDP session path to mirvak-server); wireguard-go MTU 1420"
printf "%-14s %10s %10s\n" path Gbit/s "x tunnel"
for row in "veth $veth" "tunnel $tunnel" "wireguard-go $wgo"; do
  set -- $row
  printf "%-14s %10s %10s\n" "$1" "$2" "$(python3 -c "print('%.2f' % ($2 / $tunnel))")"
done
echo "tunnel / wireguard-go: $(python3 -c "print('%.2f' % ($tunnel / $wgo))")"
ping_line
