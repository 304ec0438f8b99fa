#!/usr/bin/env bash
# The session's sender on an emulated wide-area link: one bulk stream from mirvak-e2e-client
# through mirvak-server over UDP to a sink, across three network namespaces of this script's
# own (client -- middle -- server). The middle's egress towards the server is the
# bottleneck (tbf at RATE with a queue of QUEUE bytes, one bandwidth-delay product by
# default); wirefilter (vde2) in the middle delays each direction by half the round trip,
# and nftables there drops packets at random each way for the loss cases. While the
# transfer runs, ping measures the round trip through the bottleneck queue every 20 ms.
#
#   bench/e2e/wan.sh [BUILD_DIR] [BYTES] [LOSS%...]
#
# Defaults: build, 150000000 bytes, loss cases "0 2". Environment: RATE_MBIT (100),
# RTT_MS (40), QUEUE (bytes; default one BDP), RUNS (1 per loss case), TRACE_DIR (keep the
# client's per-second trace of each run there).
# One line per run: goodput, the ping RTT (min, median, 95th percentile, and the median as a
# multiple of the min), the share of packets dropped at the bottleneck queue, the share
# dropped by the random loss, the client's session figures (the mean of its per-second
# smoothed RTT, packets lost)
# and its driver's counters (timer re-arms, send batches, packets per batch). Every
# transfer is checked byte for byte by the sink.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bytes=${2:-150000000}
shift $(( $# >= 2 ? 2 : $# )) || true
losses=("$@")
((${#losses[@]})) || losses=(0 2)
rate=${RATE_MBIT:-100}
rtt=${RTT_MS:-40}
queue=${QUEUE:-$((rate * 1000000 / 8 * rtt / 1000))}
runs=${RUNS:-1}
server_bin=$build/apps/mirvak-server/mirvak-server
client_bin=$build/bench/e2e/mirvak-e2e-client
for b in "$server_bin" "$client_bin"; do
  [[ -x $b ]] || { echo "missing $b (build mirvak-server and mirvak-e2e-client)" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 2; }

tag=mvnm$$
C=$tag-c R=$tag-r S=$tag-s
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/*.pid; do [[ -f $f ]] && kill "$(cat "$f")" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in "$C" "$R" "$S"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
command -v wirefilter >/dev/null || { echo "missing wirefilter (scripts/setup installs vde2)" >&2; exit 2; }

# client (ca) == (rc) [br-a tap-a] ~ vde hub ~ wirefilter ~ [tap-b br-b] (rs) == (sb) server
# The middle namespace bridges each side to a tap device; wirefilter delays the frames
# between the two taps (this kernel has no netem). Client and server share one subnet.
for n in "$C" "$R" "$S"; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add ca netns "$C" type veth peer name rc netns "$R"
ip link add sb netns "$S" type veth peer name rs netns "$R"
ip -n "$R" tuntap add tap-a mode tap
ip -n "$R" tuntap add tap-b mode tap
ip -n "$R" link add br-a type bridge
ip -n "$R" link add br-b type bridge
ip -n "$R" link set rc master br-a
ip -n "$R" link set tap-a master br-a
ip -n "$R" link set rs master br-b
ip -n "$R" link set tap-b master br-b
ip -n "$C" addr add 198.18.10.1/24 dev ca
ip -n "$S" addr add 198.18.10.2/24 dev sb
for l in "$C:ca" "$R:rc" "$R:rs" "$R:tap-a" "$R:tap-b" "$R:br-a" "$R:br-b" "$S:sb"; do
  ip -n "${l%%:*}" link set "${l#*:}" up
  # Segmentation offloads would hand the bottleneck 64 KB lumps; a real link sees packets.
  ip netns exec "${l%%:*}" ethtool -K "${l#*:}" tso off gso off gro off >/dev/null 2>&1 || true
done
# Static neighbours keep ARP out of the measurement.
mac() { ip -n "$1" -o link show "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }
ip -n "$C" neigh replace 198.18.10.2 lladdr "$(mac "$S" sb)" dev ca nud permanent
ip -n "$S" neigh replace 198.18.10.1 lladdr "$(mac "$C" ca)" dev sb nud permanent
half=$(awk -v r="$rtt" 'BEGIN { printf "%d", r / 2 }')
ip netns exec "$R" vde_switch --daemon --hub --tap tap-a --sock "$work/vde" \
  --pidfile "$work/vde.pid" >/dev/null
for _ in $(seq 50); do [[ -S $work/vde/ctl ]] && break; sleep 0.05; done
sleep infinity | ip netns exec "$R" wirefilter -v "$work/vde:tap://tap-b" -d "$half" \
  >"$work/wirefilter.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  ip netns exec "$C" ping -c1 -W1 -n 198.18.10.2 >/dev/null 2>&1 && break
  sleep 0.1
done

# The bottleneck: the router's egress towards the server.
ip netns exec "$R" tc qdisc replace dev rs root tbf rate "${rate}mbit" burst 32kb limit "$queue"
# shape LOSS: random loss each way in the bridges' forward hook, matched on the outgoing
# port so that each packet meets the rule once.
shape() {
  local n=$(awk -v l="$1" 'BEGIN { printf "%d", l * 100 }')
  ip netns exec "$R" nft delete table bridge mvloss 2>/dev/null || true
  ip netns exec "$R" nft -f - <<NFT
table bridge mvloss {
  chain lossy {
    type filter hook forward priority 0;
    oifname "rs" numgen random mod 10000 < $n counter drop
    oifname "rc" numgen random mod 10000 < $n counter drop
    oifname "rs" counter
  }
}
NFT
}
# Packets the random-loss rule dropped towards the server, and those that passed.
lossstat() {
  ip netns exec "$R" nft list table bridge mvloss |
    awk '/oifname "rs"/ { for (i = 1; i <= NF; i++) if ($i == "packets") v[++k] = $(i+1) } END { print v[1] + 0, v[2] + 0 }'
}
# qstat NS DEV: "sent dropped" packet counters of the device's root qdisc.
qstat() {
  ip netns exec "$1" tc -s qdisc show dev "$2" |
    awk '/Sent/ { for (i = 1; i <= NF; i++) { if ($i == "pkt") s = $(i-1); if ($i == "(dropped") d = $(i+1) } }
         END { sub(",", "", d); print s + 0, d + 0 }'
}

# shellcheck source=lib.sh
source bench/e2e/lib.sh  # the working directory is the repository's top

"$server_bin" genkey -key-file "$work/server.key" >/dev/null
ip netns exec "$S" "$client_bin" sink -listen 198.18.10.2:0 >"$work/sink.out" 2>&1 &
sink_pid=$!
pids+=("$sink_pid")
sink=$(wait_line "$work/sink.out" sink)
ip netns exec "$S" "$server_bin" serve -key-file "$work/server.key" -udp 198.18.10.2:0 \
  -allow-private >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
pids+=("$server_pid")
udp=$(wait_line "$work/server.out" udp)

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }
echo "link: ${rate} Mbit/s bottleneck, queue ${queue} bytes, RTT ${rtt} ms; ${bytes} bytes per run"
printf '%-6s %9s %8s %8s %8s %6s %8s %8s %8s %7s %8s %8s %6s\n' loss% Mbit/s ping_min \
  ping_med ping_p95 xmin btl_drop% rnd_drop% srtt_ms lost arms batches p/batch
for loss in "${losses[@]}"; do
  for ((run = 0; run < runs; run++)); do
    shape "$loss"
    read -r s0 d0 < <(qstat "$R" rs)
    ip netns exec "$C" ping -n -i 0.02 198.18.10.2 >"$work/ping.out" 2>&1 &
    ping_pid=$!
    line=$(MIRVAK_E2E_TRACE=1 ip netns exec "$C" "$client_bin" tunnel -server-key-file "$work/server.key" \
      -udp "$udp" -sink "$sink" -bytes "$bytes" -server-pid "$server_pid" \
      -sink-pid "$sink_pid" 2>"$work/client.err" | grep '^result ' || true)
    kill "$ping_pid" 2>/dev/null || true
    wait "$ping_pid" 2>/dev/null || true
    if [[ $(field "$line" verified) != 1 ]]; then
      echo "transfer failed or not verified: $line" >&2
      cat "$work/client.err" >&2
      exit 1
    fi
    read -r s1 d1 < <(qstat "$R" rs)
    read -r ld lp < <(lossstat)
    read -r pmin pmed p95 < <(awk -F'time=' '/time=/ { split($2, a, " "); print a[1] }' \
      "$work/ping.out" | sort -n |
      awk '{ v[NR] = $1 } END { k = int(NR * 0.95 + 0.5); if (k < 1) k = 1; if (NR == 0) print 0, 0, 0; else print v[1], v[int((NR + 1) / 2)], v[k] }')
    [[ -n ${TRACE_DIR:-} ]] && cp "$work/client.err" "$TRACE_DIR/client-loss$loss-run$run.txt"
    sess=$(grep -m1 '^session:' "$work/client.err" || true)
    # The mean of the client's per-second smoothed RTT over the transfer.
    srtt=$(awk '/^trace / { s += $4; n++ } END { if (n) printf "%.1f", s / n }' "$work/client.err")
    lost=$(sed -n 's/.* lost \([0-9]*\).*/\1/p' <<<"$sess")
    drv=$(grep -m1 '^driver:' "$work/client.err" || true)
    arms=$(sed -n 's/.*timer_arms=\([0-9]*\).*/\1/p' <<<"$drv")
    batches=$(sed -n 's/.*batches=\([0-9]*\).*/\1/p' <<<"$drv")
    written=$(sed -n 's/.*packets_written=\([0-9]*\).*/\1/p' <<<"$drv")
    printf '%-6s %9.2f %8.2f %8.2f %8.2f %6.2f %8.3f %8.3f %8s %7s %8s %8s %6s\n' "$loss" \
      "$(awk -v g="$(field "$line" gbit)" 'BEGIN { print g * 1000 }')" "$pmin" "$pmed" "$p95" \
      "$(awk -v a="$pmed" -v b="$pmin" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
      "$(awk -v s=$((s1 - s0)) -v d=$((d1 - d0)) 'BEGIN { print (s + d > 0 ? 100 * d / (s + d) : 0) }')" \
      "$(awk -v d="$ld" -v p="$lp" 'BEGIN { print (d + p > 0 ? 100 * d / (d + p) : 0) }')" \
      "${srtt:--}" "${lost:--}" "${arms:--}" "${batches:--}" \
      "$(awk -v w="${written:-0}" -v b="${batches:-0}" 'BEGIN { printf "%.1f", (b > 0 ? w / b : 0) }')"
  done
done
