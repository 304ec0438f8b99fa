#!/usr/bin/env bash
# Where a ping through the whole client spends its time: the lab of tests/e2e/lab.sh with the
# real daemon and the real mirvak-server, ping through the tunnel with packet captures on
# every hop (the client's TUN device and veth, the server's two veths), then for each echo
# the time of each leg, from the captures' kernel timestamps (one clock for every namespace):
#
#   client out    request read from the TUN device -> its session packet leaves the client
#   router        -> the packet reaches the server's veth
#   server in     -> the echo request leaves the server for the site
#   site          -> the site's echo reply is back at the server
#   server out    -> the answer's session packet leaves the server
#   router back   -> it reaches the client's veth
#   client in     -> the echo reply is written to the TUN device
#
# Medians and 90th percentiles over the echoes; the direct ping to the router of the same run
# beside them. Captures cost a little on every hop: compare the total with tunnel.sh's figure.
# Then, without captures, what one echo costs the daemon and the server in CPU time (their
# threads' time on a CPU, /proc/PID/task/*/schedstat, over COUNT more echoes; kernel work done
# in their system calls, such as the veth hops a send runs through, included) and how often
# their threads were switched in for it: on this VM each switch-in after a sleep costs tens of
# microseconds, so these two figures say where the time above goes.
#
#   bench/e2e/ping_hops.sh [BUILD_DIR] [COUNT]   (defaults: build, 500)
set -euo pipefail
cd "$(dirname "$0")/../.."
count=${2:-500}
source tests/e2e/common.sh
command -v tcpdump >/dev/null || { echo "missing tcpdump (scripts/setup installs it)" >&2; exit 2; }
e2e_init "${1:-build}"
lab_up
server_up
daemon_up
a=$(ctl "$(start_req)")
[[ $a == "{}" ]] || fail "start answered $a"
wait_state on 15
in_client ping -c 3 -i 0.1 -n 198.18.1.2 >/dev/null || true  # the echo stream's dial
tun=$(in_client ip -o link show type tun | awk -F': ' '{print $2}' | head -1)
[[ -n $tun ]] || fail "no TUN device in the client namespace"
capture() {  # NAMESPACE INTERFACE NAME
  ip netns exec "$LAB-$1" tcpdump -i "$2" -n -U -s 96 -w "$work/$3.pcap" 2>/dev/null &
  bg_pids+=($!)
}
capture client "$tun" tun
capture client c-r cr
capture server s-r sr
capture server s-w sw
sleep 1
direct=$(in_client ping -c 200 -i 0.01 -n 198.18.0.254 | awk -F'time=' '/time=/ {split($2, a, " "); print a[1] * 1000}' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
in_client ping -c "$count" -i 0.01 -n 198.18.1.2 >"$work/ping.txt"
sleep 0.3
for p in "${bg_pids[@]: -4}"; do kill -INT "$p" 2>/dev/null || true; done
sleep 0.5
for f in tun cr sr sw; do tcpdump -r "$work/$f.pcap" -n -tt 2>/dev/null >"$work/$f.txt"; done
echo "direct ping to the router: median ${direct} us; ping through the tunnel: $(tail -1 "$work/ping.txt")"
python3 - "$work" <<'PY'
import bisect, re, statistics, sys
d = sys.argv[1]
def load(name):
    out = []
    for line in open(f"{d}/{name}.txt"):
        f = line.split()
        try:
            out.append((float(f[0]), line))
        except (ValueError, IndexError):
            pass
    return out
tun, cr, sr, sw = (load(n) for n in ("tun", "cr", "sr", "sw"))
def seq(l):
    m = re.search(r"seq (\d+)", l)
    return int(m.group(1)) if m else None
def by_seq(lst, kind):
    return {seq(l): t for t, l in lst if kind in l}
req, rep = by_seq(tun, "echo request"), by_seq(tun, "echo reply")
sreq, srep = by_seq(sw, "echo request"), by_seq(sw, "echo reply")
# Session packets with a payload (TCP segments without data are the kernel's acknowledgements).
def carrying(lst, up):
    pat = "> 198.18.2.2.4433:" if up else re.compile(r"198\.18\.2\.2\.4433 > ")
    out = []
    for t, l in lst:
        hit = pat in l if up else bool(pat.search(l))
        if hit and not l.rstrip().endswith("length 0"):
            out.append(t)
    return out
cr_up, cr_down, sr_up, sr_down = carrying(cr, True), carrying(cr, False), carrying(sr, True), carrying(sr, False)
def first(ts, after, limit):
    i = bisect.bisect_left(ts, after)
    return ts[i] if i < len(ts) and ts[i] <= limit else None
legs = ["client out", "router", "server in", "site", "server out", "router back", "client in", "total"]
vals = {k: [] for k in legs}
for s, t0 in req.items():
    if s not in rep or s not in sreq or s not in srep:
        continue
    t7 = rep[s]
    a = first(cr_up, t0, sreq[s])
    b = first(sr_up, a, sreq[s]) if a else None
    f = first(sr_down, srep[s], t7)
    g = first(cr_down, f, t7) if f else None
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
# schedstat: on-CPU nanoseconds, wait nanoseconds, times switched in; summed over threads.
cpu_of() { local t=0 n=0 a c f; for f in /proc/"$1"/task/*/schedstat; do read -r a _ c <"$f" && t=$((t + a)) n=$((n + c)); done; echo "$t $n"; }
read -r d0 dn0 <<<"$(cpu_of "$daemon_pid")"
read -r s0 sn0 <<<"$(cpu_of "$server_pid")"
in_client ping -c "$count" -i 0.01 -q -n 198.18.1.2 >/dev/null
read -r d1 dn1 <<<"$(cpu_of "$daemon_pid")"
read -r s1 sn1 <<<"$(cpu_of "$server_pid")"
python3 - "$count" "$d0" "$d1" "$dn0" "$dn1" "$s0" "$s1" "$sn0" "$sn1" <<'PY'
import sys
n, d0, d1, dn0, dn1, s0, s1, sn0, sn1 = map(int, sys.argv[1:])
print(f"per echo: daemon {(d1 - d0) / n / 1000:.0f} us on a CPU, switched in {(dn1 - dn0) / n:.1f} times; "
      f"server {(s1 - s0) / n / 1000:.0f} us, {(sn1 - sn0) / n:.1f} times")
PY
ctl '{"op":"stop"}' >/dev/null
