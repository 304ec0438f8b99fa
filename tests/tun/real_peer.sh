#!/usr/bin/env bash
# Real peers through the stack: kernel TCP in a network namespace of this test's own,
# routed into TUN devices served by mirvak-tunsink (no route out of the namespace). nc
# against the echo service (bytes compared both ways), curl through the splice to a
# Python HTTP server, iperf3 (CUBIC) through the splice to an iperf3 server, each over
# IPv4 and IPv6, with 0%, 1% and 5% random loss on the TUN interfaces (nftables, both
# directions, counted). After each loss level the stack's retransmissions, time-outs, fast
# recoveries and tail loss probes so far are printed, from each tool's -v counters.
#
#   tests/tun/real_peer.sh BUILD_DIR [LOSSES]      LOSSES in hundredths of a percent,
#                                                  default "0 100 500"
set -euo pipefail

build=${1:?usage: real_peer.sh BUILD_DIR [LOSSES]}
losses=${2:-"0 100 500"}
sink=$build/tools/mirvak-tunsink/mirvak-tunsink
[[ -x $sink ]] || { echo "missing $sink" >&2; exit 2; }
for p in nc curl iperf3 nft python3; do
  command -v $p >/dev/null || { echo "missing $p (scripts/setup installs it)" >&2; exit 2; }
done

. "$(dirname "$0")/one_namespace.sh"
one_namespace mtun

# start_sink NAME V4NET V6NET MODE...: a tunsink on device NAME with routes to both nets.
start_sink() {
  local name=$1 v4=$2 v6=$3
  shift 3
  in_ns "$sink" -name "$name" "$@" >"$work/$name.name" 2>"$work/$name.log" &
  for _ in $(seq 50); do [[ -s $work/$name.name ]] && break; sleep 0.05; done
  [[ $(cat "$work/$name.name") == "$name" ]] || { echo "tunsink $name did not start" >&2; cat "$work/$name.log" >&2; exit 1; }
  in_ns ip link set "$name" up
  in_ns ip route add "$v4" dev "$name"
  in_ns ip -6 route add "$v6" dev "$name"
}

# The namespace's own addresses (sources of the programs' connections).
in_ns ip addr add 198.18.0.1/32 dev lo
in_ns ip -6 addr add fd00:198:18::1/128 dev lo nodad

head -c 1048576 /dev/urandom >"$work/blob"
mkdir "$work/www"
head -c 2097152 /dev/urandom >"$work/www/file"
in_ns python3 -m http.server 8080 --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
in_ns iperf3 -s -B 127.0.0.1 -p 5201 >/dev/null 2>&1 &

start_sink mte0 198.51.100.0/24 2001:db8:e::/48 -v -echo
start_sink mtc0 198.18.1.0/24 2001:db8:c::/48 -v -connect 127.0.0.1:8080
start_sink mti0 198.18.2.0/24 2001:db8:a::/48 -v -connect 127.0.0.1:5201
for _ in $(seq 50); do in_ns curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done

. "$(dirname "$0")/nft_loss.sh"
set_loss() { nft_loss "$ns" "$1" mte0 mtc0 mti0; }

fail=0
check() {  # check WHAT expected-file got-file seconds
  if cmp -s "$2" "$3"; then
    printf '  ok   %-34s %5.1fs\n' "$1" "$4"
  else
    printf '  FAIL %-34s (%s bytes of %s)\n' "$1" "$(stat -c %s "$3" 2>/dev/null || echo 0)" "$(stat -c %s "$2")"
    fail=1
  fi
}
timed() {  # runs a command, prints its seconds into $elapsed
  local t0 t1
  t0=$(date +%s.%N)
  "$@" || true
  t1=$(date +%s.%N)
  elapsed=$(echo "$t1 - $t0" | bc)
}

for loss in $losses; do
  set_loss "$loss"
  pct=$(echo "scale=2; $loss / 100" | bc)
  echo "loss ${pct}% each way on the TUN interfaces"
  for fam in 4 6; do
    if [[ $fam == 4 ]]; then echo_ip=198.51.100.7; web="198.18.1.7"; perf=198.18.2.7
    else echo_ip=2001:db8:e::7; web="[2001:db8:c::7]"; perf=2001:db8:a::7; fi
    rm -f "$work/echoed" "$work/got"
    timed in_ns timeout 60 nc -N "$echo_ip" 7 <"$work/blob" >"$work/echoed"
    check "nc echo 1 MiB both ways, IPv$fam" "$work/blob" "$work/echoed" "$elapsed"
    timed in_ns timeout 60 curl -s -g -o "$work/got" "http://$web/file"
    check "curl 2 MiB download, IPv$fam" "$work/www/file" "$work/got" "$elapsed"
    for dir in "" -R; do
      if out=$(in_ns timeout 60 iperf3 -c "$perf" -t 1 -C cubic $dir -J 2>&1) &&
         bps=$(echo "$out" | python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))'); then
        printf '  ok   %-34s %5.2f Gbit/s\n' "iperf3 ${dir:-upload}${dir:+ download} IPv$fam" "$(echo "scale=2; $bps / 1000000000" | bc)"
      else
        printf '  FAIL %-34s\n' "iperf3 ${dir:-upload} IPv$fam"
        echo "$out" | tail -5
        fail=1
      fi
    done
  done
  if (( loss > 0 )); then
    in_ns nft list table inet loss | grep -o 'packets [0-9]*' | tr '\n' ' ' | sed 's/^/  dropped: /'
    echo
  fi
  # The stack's sending so far (from each tool's -v line): how its losses were repaired.
  sleep 1.1
  for d in mte0 mtc0 mti0; do
    grep -o 'rtx [0-9]* rto [0-9]* recoveries [0-9]* probes [0-9]*' "$work/$d.log" | tail -1 |
      sed "s/^/  $d so far: /"
  done
done
exit $fail
