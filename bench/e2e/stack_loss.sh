#!/usr/bin/env bash
# The stack's TCP under random loss, beside the kernel's TCP under the same loss:
#   - one iperf3 stream (CUBIC) each way between a namespace and a real iperf3 server
#     through the stack (`mirvak-tunsink -connect 127.0.0.1:5201`), with the TUN offloads
#     and without them (-no-offload), nftables dropping the same share of packets in both
#     directions on the TUN interfaces;
#   - the same iperf3 over a veth pair between two namespaces with the same nftables rule
#     on the veth, its offloads off (one packet per segment, as through the TUN device
#     without offloads) and on (64 KiB segments, as with the TUN offloads: the rule then
#     drops a whole segment at once, as it does on the TUN device with offloads);
#   - the stack's recovery counters for each run through it (retransmissions,
#     retransmission time-outs, fast recoveries, tail loss probes), from `-v`.
#
#   bench/e2e/stack_loss.sh [BUILD_DIR] [SECONDS] [LOSSES]
#       defaults: build, 5, "100 500" (hundredths of a percent)
#
# Everything runs in namespaces this script makes and removes; nothing leaves them.
set -euo pipefail

build=${1:-build}
secs=${2:-5}
losses=${3:-"100 500"}
sink=$build/tools/mirvak-tunsink/mirvak-tunsink
[[ -x $sink ]] || { echo "missing $sink (ninja mirvak-tunsink)" >&2; exit 2; }
for p in iperf3 ethtool python3 nft; do
  command -v $p >/dev/null || { echo "missing $p (scripts/setup installs it)" >&2; exit 2; }
done

. "$(dirname "$0")/lib.sh"
two_namespaces msl
in_a() { ip netns exec "$a" "$@"; }
in_a ip addr add 198.18.0.1/32 dev lo
in_a iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 &

# start_sink NAME NET FLAGS...: a tunsink with -v on device NAME routed for NET.
start_sink() {
  local name=$1 net=$2
  shift 2
  in_a "$sink" -name "$name" -mtu 1500 -v "$@" -connect 127.0.0.1:5201 \
    >"$work/$name.name" 2>"$work/$name.log" &
  for _ in $(seq 50); do [[ -s $work/$name.name ]] && break; sleep 0.05; done
  [[ $(cat "$work/$name.name") == "$name" ]] || { echo "tunsink $name did not start" >&2; exit 1; }
  in_a ip link set "$name" up
  in_a ip route add "$net" dev "$name"
}
start_sink mlo0 198.18.2.0/24
start_sink mln0 198.18.5.0/24 -no-offload

ip link add va$$ type veth peer name vb$$
ip link set va$$ netns "$a"
ip link set vb$$ netns "$b"
in_a ip addr add 198.18.3.1/24 dev va$$
ip netns exec "$b" ip addr add 198.18.3.2/24 dev vb$$
in_a ip link set va$$ up mtu 1500
ip netns exec "$b" ip link set vb$$ up mtu 1500
offloads() {  # on|off for both veth ends
  in_a ethtool -K va$$ tso "$1" gso "$1" gro "$1" >/dev/null 2>&1 || true
  ip netns exec "$b" ethtool -K vb$$ tso "$1" gso "$1" gro "$1" >/dev/null 2>&1 || true
}
ip netns exec "$b" iperf3 -s -B 198.18.3.2 -p 5201 >/dev/null 2>&1 &
sleep 0.5

. "$(dirname "$0")/../../tests/tun/nft_loss.sh"
set_loss() { nft_loss "$a" "$1" mlo0 mln0 "va$$"; }  # hundredths of a percent, each way on every interface of A but lo

# counters NAME -> "rtx rto recoveries probes" from the tool's latest -v line.
counters() {
  grep -o 'rtx [0-9]* rto [0-9]* recoveries [0-9]* probes [0-9]*' "$work/$1.log" | tail -1 |
    awk '{print $2, $4, $6, $8}'
}
rate() {  # target [-R] -> Gbit/s received
  local out
  out=$(in_a timeout $((secs + 30)) iperf3 -c "$1" -t "$secs" -C cubic ${2:-} -J) || { echo fail; return; }
  echo "$out" | python3 -c 'import json,sys; print("%.3f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
}
# stack_rate NAME target [-R] -> "Gbit/s rtx rto recoveries probes" for this run alone.
stack_rate() {
  local c0 r c1
  sleep 1.1  # a fresh -v line
  read -r -a c0 <<<"$(counters "$1")"
  r=$(rate "$2" ${3:-})
  sleep 1.1
  read -r -a c1 <<<"$(counters "$1")"
  echo "$r $((c1[0] - c0[0])) $((c1[1] - c0[1])) $((c1[2] - c0[2])) $((c1[3] - c0[3]))"
}

echo "setup: one iperf3 stream, CUBIC, ${secs} s each, MTU 1500, no delay, random loss each way"
echo
echo "| loss | path | program -> server (Gbit/s) | server -> program (Gbit/s) | stack sending: rtx / RTOs / recoveries / probes |"
echo "| --- | --- | --- | --- | --- |"
for loss in $losses; do
  set_loss "$loss"
  pct=$(echo "scale=1; $loss / 100" | bc)
  read -r ou _ <<<"$(stack_rate mlo0 198.18.2.7)"
  read -r od ortx orto orec oprb <<<"$(stack_rate mlo0 198.18.2.7 -R)"
  read -r nu _ <<<"$(stack_rate mln0 198.18.5.7)"
  read -r nd nrtx nrto nrec nprb <<<"$(stack_rate mln0 198.18.5.7 -R)"
  offloads off
  vu=$(rate 198.18.3.2)
  vd=$(rate 198.18.3.2 -R)
  offloads on
  vou=$(rate 198.18.3.2)
  vod=$(rate 198.18.3.2 -R)
  echo "| ${pct}% | stack, TUN offloads | $ou | $od | $ortx / $orto / $orec / $oprb |"
  echo "| ${pct}% | stack, no offloads | $nu | $nd | $nrtx / $nrto / $nrec / $nprb |"
  echo "| ${pct}% | veth, offloads off (kernel TCP) | $vu | $vd | |"
  echo "| ${pct}% | veth, offloads on (kernel TCP) | $vou | $vod | |"
done
