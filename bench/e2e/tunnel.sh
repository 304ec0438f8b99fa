#!/usr/bin/env bash
# The whole client measured in the lab of tests/e2e/lab.sh: iperf3 (one stream, CUBIC on the
# program's side) each way through the tunnel (the real daemon in the client namespace, the
# real mirvak-server, iperf3 at the sites behind it) beside the direct path of the same run
# (client -> router -> the server's host, on a port the router lets through, no tunnel);
# then ping through the tunnel beside ping to the router direct, and the daemon's RSS.
# No delay, no loss, MTU 1500 on every veth (the direct path keeps the veths' offloads).
#
#   bench/e2e/tunnel.sh [BUILD_DIR] [SECONDS]        (defaults: build, 10)
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${2:-10}
source tests/e2e/common.sh
command -v iperf3 >/dev/null || { echo "missing iperf3 (scripts/setup installs it)" >&2; exit 2; }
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

echo "setup: lab namespaces, veth MTU 1500, no delay, no loss, no policer; iperf3 -C cubic, 1 stream, ${secs}s"
direct_up=$(gbits -c 198.18.2.2 -p 4443)
direct_down=$(gbits -c 198.18.2.2 -p 4443 -R)
direct_rtt=$(median_rtt 198.18.0.254)

a=$(ctl "$(start_req)")
[[ $a == "{}" ]] || fail "start answered $a"
wait_state on 15
rss0=$(awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status")  # ip netns exec and env exec the daemon
tun_up=$(gbits -c 198.18.1.2 -p 5201)
tun_down=$(gbits -c 198.18.1.2 -p 5201 -R)
tun_rtt=$(median_rtt 198.18.1.2)
ctl '{"op":"stop"}' >/dev/null

ratio() { echo "scale=2; $1 / $2" | bc; }
printf '%-22s %10s %10s\n' path "up Gbit/s" "down Gbit/s"
printf '%-22s %10s %10s\n' direct "$direct_up" "$direct_down"
printf '%-22s %10s %10s\n' "tunnel (udp+tcp paths)" "$tun_up" "$tun_down"
printf '%-22s %10s %10s\n' "tunnel / direct" "$(ratio "$tun_up" "$direct_up")" "$(ratio "$tun_down" "$direct_down")"
echo "ping median: direct to the router ${direct_rtt} us, through the tunnel to the sites ${tun_rtt} us"
echo "daemon RSS with the tunnel up: ${rss0} kB"
