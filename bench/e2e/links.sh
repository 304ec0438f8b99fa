#!/usr/bin/env bash
# The links benchmark: one bulk upload over emulated links, for each link direct TCP
# (iperf3, CUBIC), wireguard-go (iperf3 through it) and ours (mirvak-e2e-client tunnel
# through mirvak-server to a sink that checks every byte) over UDP and over TCP; and one run
# of ours over two links at once (UDP on link A, TCP on link B, one multipath session).
#
#   bench/e2e/links.sh [-quick] [BUILD_DIR] [SECONDS]
#
# BUILD_DIR holds apps/mirvak-server/mirvak-server and bench/e2e/mirvak-e2e-client (default
# build); each transfer lasts SECONDS (default 10; -quick: 3, the whole run under 3 minutes).
# LINKS="40ms policed" picks rows, PROGS="udp tcp" programs, TRACE_DIR=DIR keeps the traces:
#   LINKS="40ms 40ms-loss2 policed" PROGS=udp TRACE_DIR=/tmp/tr bench/e2e/links.sh build 8
# Needs root, iproute2, nftables, iptables (NFQUEUE), iperf3, wireguard-go, wg, python3.
#
# Namespaces: client C, router R, server S. C reaches S over link A (C-R-S) and link B
# (a second pair of veths through R). Link conditions are applied in R only, on its egress
# both ways (mirvak-linkem: half the RTT of delay each way, the rate, a drop-tail queue of one
# bandwidth-delay product; nftables: random loss, the policer), so that the endpoints' own
# stacks are untouched:
#   veth         no delay, no rate limit
#   40ms         40 ms RTT, 100 Mbit/s
#   40ms-loss2   the same, 2% random loss each way (nftables numgen, counted)
#   40ms-loss5   the same, 5% random loss each way
#   policed      40 ms RTT, 200 Mbit/s, policed at 20 Mbit/s each way by nftables'
#                `limit rate over 2500 kbytes/second burst 100 kbytes drop`
#   two-paths    ours only: UDP on link A (40 ms, 100 Mbit/s), TCP on link B (the same)
#
# Columns: the rate the receiver got (Mbit/s); the sender's smoothed RTT against its minimum
# (iperf3's TCP figures for direct and wireguard-go; the session's for ours); lost packets
# (TCP retransmissions, or the session's lost count, written FIRST+LATER: those declared
# lost in the first second of the per-second trace, startup's, and after it); what link A dropped on the way to S
# (bottleneck queue / random loss / policer, packets); the server's CPU seconds per GB moved
# (mirvak-server, or wireguard-go in S).
set -euo pipefail

quick=0
if [[ ${1:-} == -quick ]]; then quick=1; shift; fi
build=${1:-build}
secs=${2:-$((quick ? 3 : 10))}
srv=$build/apps/mirvak-server/mirvak-server
cli=$build/bench/e2e/mirvak-e2e-client
linkem=$build/bench/e2e/mirvak-linkem
for b in "$srv" "$cli" "$linkem"; do
  [[ -x $b ]] || { echo "missing $b (build mirvak-server, mirvak-e2e-client, mirvak-linkem)" >&2; exit 2; }
done
for p in iperf3 wireguard-go wg nft iptables python3; do
  command -v $p >/dev/null || { echo "missing $p (scripts/setup installs it)" >&2; exit 2; }
done

id=$$
C=mlc$id R=mlr$id S=mls$id
work=$(mktemp -d)
cleanup() {
  for n in $C $R $S; do
    for p in $(ip netns pids $n 2>/dev/null); do kill $p 2>/dev/null || true; done
  done
  sleep 0.3
  for n in $C $R $S; do ip netns del $n 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
inC() { ip netns exec $C "$@"; }
inR() { ip netns exec $R "$@"; }
inS() { ip netns exec $S "$@"; }

# ---- namespaces ----
for n in $C $R $S; do ip netns add $n; ip -n $n link set lo up; done
# veth NAME_A NS_A ADDR_A NAME_B NS_B ADDR_B: a pair between two namespaces.
veth() {
  ip link add "$1" type veth peer name "$4"
  ip link set "$1" netns "$2"
  ip link set "$4" netns "$5"
  ip -n "$2" addr add "$3" dev "$1"
  ip -n "$5" addr add "$6" dev "$4"
  ip -n "$2" link set "$1" up
  ip -n "$5" link set "$4" up
}
# Link A: C ca <-> ra R sa <-> ta S; link B likewise. R's ra/rb face C, sa/sb face S.
veth ca $C 198.18.10.1/24 ra $R 198.18.10.254/24
veth cb $C 198.18.11.1/24 rb $R 198.18.11.254/24
veth sa $R 198.18.20.254/24 ta $S 198.18.20.2/24
veth sb $R 198.18.21.254/24 tb $S 198.18.21.2/24
inR sysctl -qw net.ipv4.ip_forward=1
inC ip route add 198.18.20.0/24 via 198.18.10.254
inC ip route add 198.18.21.0/24 via 198.18.11.254
inS ip route add 198.18.10.0/24 via 198.18.20.254
inS ip route add 198.18.11.0/24 via 198.18.21.254
SA=198.18.20.2 SB=198.18.21.2

# ---- link conditions ----
# Rate, delay and the bottleneck queue: mirvak-linkem in R, one per link and direction, fed
# by iptables NFQUEUE rules (the kernel here has neither netem nor nftables' queue); random
# loss and the policer: nftables rules after them, each with its counter.
linkem_pids=()
# linkem_up: starts the emulators of the current row (nothing for the veth row).
linkem_up() {
  linkem_pids=()
  ((r == 0 && d == 0)) && return 0
  local q limit=$((r * 1000000 / 8 * d / 1000))  # one bandwidth-delay product
  ((limit < 150000)) && limit=150000
  for q in 0 1 2 3; do
    ip netns exec $R $linkem -queue $q -rate $r -delay $((d / 2)) -limit $limit >$work/linkem$q.out 2>&1 &
    linkem_pids+=($!)
  done
  for q in 0 1 2 3; do
    for _ in $(seq 100); do grep -q '^ready' $work/linkem$q.out && break; sleep 0.02; done
    grep -q '^ready' $work/linkem$q.out || { echo "mirvak-linkem $q did not start:" >&2; cat $work/linkem$q.out >&2; exit 1; }
  done
}
# linkem_down: stops them; sets qdrops to link A's queue drops toward S.
linkem_down() {
  qdrops=0
  if ((${#linkem_pids[@]} == 0)); then return 0; fi
  local p
  for p in "${linkem_pids[@]}"; do kill -TERM $p 2>/dev/null || true; done
  for p in "${linkem_pids[@]}"; do wait $p 2>/dev/null || true; done
  linkem_pids=()
  qdrops=$(sed -n 's/^linkem queue=0 .* drops=\([0-9]*\).*/\1/p' $work/linkem0.out)
}
# nft_rules: R's forward hook for the current row. iptables' FORWARD chain (priority 0)
# hands packets to the emulators; the chain `through`, after it, drops at random and
# polices.
nft_rules() {
  local rules="" q=0
  for dir in "iifname ra oifname sa" "iifname sa oifname ra" "iifname rb oifname sb" "iifname sb oifname rb"; do
    if ((loss > 0)); then rules+="    $dir numgen random mod 100 < $loss counter drop"$'\n'; fi
    if ((pol)); then
      rules+="    $dir limit rate over 2500 kbytes/second burst 100 kbytes counter drop"$'\n'
    fi
  done
  inR nft -f - <<EOF
flush ruleset
table inet lab {
  chain through {
    type filter hook forward priority 10; policy accept;
$rules  }
}
EOF
  if ((r > 0 || d > 0)); then
    q=0
    for dir in "-i ra -o sa" "-i sa -o ra" "-i rb -o sb" "-i sb -o rb"; do
      inR iptables -A FORWARD $dir -j NFQUEUE --queue-num $q
      q=$((q + 1))
    done
  fi
}
# set_link NAME: the conditions of a row, on both links.
set_link() {
  case $1 in
    veth) r=0 d=0 loss=0 pol=0 ;;
    40ms|two-paths) r=100 d=40 loss=0 pol=0 ;;
    40ms-loss2) r=100 d=40 loss=2 pol=0 ;;
    40ms-loss5) r=100 d=40 loss=5 pol=0 ;;
    policed) r=200 d=40 loss=0 pol=1 ;;
  esac
  nft_rules
}
# nft_drops: link A's random and policer drops toward S so far: "random policer".
nft_drops() {
  local rnd pol
  rnd=$(inR nft list chain inet lab through | awk '/iifname "ra" oifname "sa" numgen/ {for (i = 1; i <= NF; i++) if ($i == "packets") print $(i + 1)}')
  pol=$(inR nft list chain inet lab through | awk '/iifname "ra" oifname "sa" limit/ {for (i = 1; i <= NF; i++) if ($i == "packets") print $(i + 1)}')
  echo "${rnd:-0} ${pol:-0}"
}
# Brackets one transfer: the emulators fresh, the counters before and after. run_end
# sets dr to "queue random policer", link A's drops toward S during the transfer.
run_begin() {
  linkem_up
  n0=$(nft_drops)
}
run_end() {
  local n1
  linkem_down
  n1=$(nft_drops)
  set -- $n0 $n1
  dr="${qdrops:-0} $(($3 - $1)) $(($4 - $2))"
}

# ---- the programs in S ----
$srv genkey -key-file $work/server.key >/dev/null
ip netns exec $S $srv serve -key-file $work/server.key -udp $SA:0 -tcp $SA:0 -tcp $SB:0 -allow-private \
  >$work/server.out 2>$work/server.log &
server_pid=$!
ip netns exec $S $cli sink -listen $SA:0 >$work/sink.out 2>&1 &
sink_pid=$!
for _ in $(seq 100); do
  [[ $(grep -c '^tcp ' $work/server.out 2>/dev/null) -ge 2 ]] && grep -q '^sink ' $work/sink.out && break
  sleep 0.05
done
udp=$(grep -m1 '^udp ' $work/server.out | cut -d' ' -f2)
tcpA=$(grep '^tcp ' $work/server.out | grep " $SA:" | cut -d' ' -f2)
tcpB=$(grep '^tcp ' $work/server.out | grep " $SB:" | cut -d' ' -f2)
sink=$(grep -m1 '^sink ' $work/sink.out | cut -d' ' -f2)
[[ -n $udp && -n $tcpA && -n $tcpB && -n $sink ]] || {
  echo "mirvak-server or the sink did not start:" >&2
  cat $work/server.out $work/server.log $work/sink.out >&2
  exit 1
}
inS iperf3 -s -D --pidfile $work/iperf3.pid

# LINKS, if set, picks rows (names as above); PROGS, if set, the programs of each row
# ("direct", "wireguard-go", "udp", "tcp"; default all). TRACE_DIR, if set, keeps every run's
# per-second trace of ours there (LINK-PROGRAM.trace).
links=(${LINKS:-veth 40ms 40ms-loss2 40ms-loss5 policed two-paths})
progs=" ${PROGS:-direct wireguard-go udp tcp} "
want() { [[ $progs == *" $1 "* ]]; }
# wireguard-go over link A (only when its rows run): 198.18.99.1 (C) and 198.18.99.2 (S),
# MTU 1420.
if want wireguard-go; then
  umask 077
  wg genkey >$work/wc.key
  wg genkey >$work/ws.key
  umask 022
  ip netns exec $C env WG_PROCESS_FOREGROUND=1 wireguard-go wgc >$work/wgc.log 2>&1 &
  ip netns exec $S env WG_PROCESS_FOREGROUND=1 wireguard-go wgs >$work/wgs.log 2>&1 &
  wgs_pid=$!
  for _ in $(seq 100); do inC ip link show wgc >/dev/null 2>&1 && inS ip link show wgs >/dev/null 2>&1 && break; sleep 0.05; done
  inC wg set wgc private-key $work/wc.key listen-port 51820 \
    peer "$(wg pubkey <$work/ws.key)" endpoint $SA:51820 allowed-ips 198.18.99.2/32
  inS wg set wgs private-key $work/ws.key listen-port 51820 \
    peer "$(wg pubkey <$work/wc.key)" endpoint 198.18.10.1:51820 allowed-ips 198.18.99.1/32
  inC ip addr add 198.18.99.1/24 dev wgc
  inS ip addr add 198.18.99.2/24 dev wgs
  inC ip link set wgc mtu 1420 up
  inS ip link set wgs mtu 1420 up
  sleep 0.3
fi

cpu_of() {  # user + system CPU seconds of a process
  awk -v hz="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); print ($12 + $13) / hz}' /proc/$1/stat
}

# Every run prints one row: link program mbit srtt_ms min_rtt_ms lost queue random policer cpu_s_per_gb
rows=$work/rows
: >$rows
# iperf_run LINK PROGRAM ADDR [CPU_PID]: one iperf3 upload from C.
iperf_run() {
  local link=$1 prog=$2 addr=$3 cpu_pid=${4:-} out=$work/$1-${2// /-}.json dr c0=0 c1=0 rc=0
  run_begin
  [[ -n $cpu_pid ]] && c0=$(cpu_of $cpu_pid)
  inC iperf3 -c "$addr" -C cubic -t "$secs" -J >"$out" 2>&1 || rc=$?
  [[ -n $cpu_pid ]] && c1=$(cpu_of $cpu_pid)
  run_end
  if ((rc != 0)); then
    echo "iperf3 $link $prog failed:" >&2
    cat "$out" >&2
    echo "$link $prog - - - - - - - -" >>$rows
    return 0
  fi
  python3 - "$out" "$link" "$prog" "$dr" "$c0" "$c1" "$cpu_pid" >>$rows <<'EOF'
import json, sys
j = json.load(open(sys.argv[1]))
link, prog = sys.argv[2], sys.argv[3]
d = list(map(int, sys.argv[4].split()))
c0, c1, pid = float(sys.argv[5]), float(sys.argv[6]), sys.argv[7]
if "error" in j or not j.get("end", {}).get("streams"):
    print("iperf3", link, prog, "failed:", j.get("error", "no result"), file=sys.stderr)
    print(link, prog, "-", "-", "-", "-", "-", "-", "-", "-")
    sys.exit(0)
snd = j["end"]["streams"][0]["sender"]
mbit = j["end"]["sum_received"]["bits_per_second"] / 1e6
gb = j["end"]["sum_received"]["bytes"] / 1e9
cpu = "%.1f" % ((c1 - c0) / gb) if pid and gb > 0 else "-"
print(link, prog, "%.1f" % mbit, "%.1f" % (snd["mean_rtt"] / 1000), "%.1f" % (snd["min_rtt"] / 1000),
      j["end"]["sum_sent"].get("retransmits", 0), d[0], d[1], d[2], cpu)
EOF
}
# ours_run LINK PROGRAM TRANSPORT_FLAGS...: one tunnel upload from C.
ours_run() {
  local link=$1 prog=$2 dr line="" trace=$work/$1-${2// /-}.trace
  shift 2
  run_begin
  line=$(inC $cli tunnel -server-key-file $work/server.key "$@" -sink "$sink" \
    -bytes 100000000000 -seconds "$secs" -server-pid $server_pid -sink-pid $sink_pid \
    -trace 1 2>"$trace" | grep '^result ') || true
  run_end
  if [[ -z $line ]]; then
    echo "ours $link $prog failed:" >&2
    cat "$trace" >&2
    echo "$link $prog - - - - - - - -" >>$rows
    return 0
  fi
  # Packets declared lost in the trace's first second (startup's) and after it.
  local first
  first=$(awk '$1 == "trace" && $2 == "1" && $6 != "|" {print $5; exit}' "$trace")
  python3 - "$line" "$link" "$prog" "$dr" "${first:-}" >>$rows <<'EOF'
import sys
f = dict(kv.split("=", 1) for kv in sys.argv[1].split()[1:] if "=" in kv)
first = sys.argv[5]
link, prog = sys.argv[2], sys.argv[3]
d = list(map(int, sys.argv[4].split()))
if f.get("verified") != "1":
    print("transfer not verified:", sys.argv[1], file=sys.stderr)
    print(link, prog, "unverified", "-", "-", "-", "-", "-", "-", "-")
    sys.exit(0)
mbit = int(f["bytes"]) * 8 / float(f["seconds"]) / 1e6 if float(f["seconds"]) > 0 else 0
gb = int(f["bytes"]) / 1e9
cpu = float(f["server_cpu"]) / gb if gb > 0 else 0
lost = f["packets_lost"]
if first.isdigit() and lost.isdigit():
    lost = "%s+%d" % (first, int(lost) - int(first))
print(link, prog, "%.1f" % mbit, f["srtt_ms"], f["min_rtt_ms"], lost, d[0], d[1], d[2],
      "%.1f" % cpu)
EOF
}

for link in "${links[@]}"; do
  set_link $link
  echo "links: $link" >&2
  if [[ $link == two-paths ]]; then
    ours_run $link "ours udp+tcp" -udp "$udp" -tcp "$tcpB"
    continue
  fi
  if want direct; then iperf_run $link "direct TCP" $SA; fi
  if want wireguard-go; then iperf_run $link wireguard-go 198.18.99.2 $wgs_pid; fi
  if want udp; then ours_run $link "ours UDP" -udp "$udp"; fi
  if want tcp; then ours_run $link "ours TCP" -tcp "$tcpA"; fi
done
if [[ -n ${TRACE_DIR:-} ]]; then mkdir -p "$TRACE_DIR" && cp $work/*.trace "$TRACE_DIR"/ 2>/dev/null || true; fi

# The per-second traces of ours on the policed link, for the detector's view.
for f in $work/policed-*.trace $work/two-paths-*.trace; do
  [[ -f $f ]] || continue
  echo "--- $(basename "$f" .trace)" >&2
  cat "$f" >&2
done

echo
echo "setup: namespaces C-R-S, conditions in R both ways (mirvak-linkem: rate, delay, drop-tail queue of 1 BDP; nftables: random loss, policer), ${secs} s per transfer; iperf3 -C cubic 1 stream; ours byte-checked at the sink"
echo
echo "| link | program | Mbit/s | srtt / min RTT ms | lost packets | link A drops toward S: queue / random / policer | server CPU s/GB |"
echo "|---|---|---|---|---|---|---|"
# Rows with spaces in the program name: the program is the words between the link and the figures.
python3 - $rows <<'EOF'
import sys
for line in open(sys.argv[1]):
    w = line.split()
    link, figs = w[0], w[-8:]
    prog = " ".join(w[1:-8])
    mbit, srtt, mn, lost, q, r, p, cpu = figs
    print(f"| {link} | {prog} | {mbit} | {srtt} / {mn} | {lost} | {q} / {r} / {p} | {cpu} |")
EOF
