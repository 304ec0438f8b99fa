#!/usr/bin/env bash
# The end-to-end lab: network namespaces that stand for a user's machine, the censor's
# router, the operator's server and the sites behind it. Nothing here touches the host's own
# network; every address is in the benchmarking range 198.18.0.0/15 (fd00:198:18::/48).
#
#   client  198.18.0.1      the machine under test: the daemon, its TUN device, curl, dig, ping
#     | veth
#   router  198.18.0.254 / 198.18.2.254   nftables: the client may reach only the server's
#     | veth                               ports (counters show what else it tried)
#   server  198.18.2.2      mirvak-server
#     | veth
#   sites   198.18.1.2      HTTP, DNS (dnsmasq, reached as 1.1.1.1 through the server's
#           fd00:198:18:1::2  -rewrite), iperf3, ping target; reachable from the server only
#
# Usage (as root):
#   lab.sh up          make the namespaces (LAB-client, LAB-router, LAB-server, LAB-sites)
#   lab.sh down        remove them and everything started in them
#   lab.sh counters    the router's counters, and where the packets the client sent elsewhere went
#   lab.sh exec NS CMD...   run CMD in namespace NS (client, router, server or sites)
# LAB names the lab (default "mvlab"), so that several can exist at once.
# The server's ports are 4433 (UDP and TCP) and 4443 (the camouflaged TLS transport).
set -euo pipefail

cmd=${1:-}
shift || true
p=${LAB:-mvlab}
[[ $p =~ ^[a-z0-9]{1,8}$ ]] || { echo "lab: LAB must be 1 to 8 lower-case letters or digits" >&2; exit 2; }
ns() { echo "$p-$1"; }
run_in() { local n=$1; shift; ip netns exec "$(ns "$n")" "$@"; }

# The client's traffic may only go to the server's ports; the router forwards nothing else.
router_rules() {
  cat <<EOF
table inet lab {
  counter to_server {}
  counter other {}
  # Where the "other" packets went (address and protocol), for a person reading the counters.
  set other4 { type ipv4_addr . inet_proto; flags dynamic; size 4096; }
  set other6 { type ipv6_addr . inet_proto; flags dynamic; size 4096; }
  # Everything the client sends the router is counted: to the server's ports, or else
  # (neighbour discovery and link-local multicast aside). With the kill switch on, "other" must not move.
  chain count {
    type filter hook prerouting priority -150; policy accept;
    iifname "r-c" ip daddr 198.18.2.2 udp dport 4433 counter name to_server return
    iifname "r-c" ip daddr 198.18.2.2 tcp dport { 4433, 4443 } counter name to_server return
    iifname "r-c" icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } return
    # Link-local multicast (MLD and IGMP reports) never leaves the link: no router forwards it.
    iifname "r-c" ip6 daddr ff02::/16 return
    iifname "r-c" ip daddr 224.0.0.0/24 return
    iifname "r-c" meta nfproto ipv4 add @other4 { ip daddr . meta l4proto }
    iifname "r-c" meta nfproto ipv6 add @other6 { ip6 daddr . meta l4proto }
    iifname "r-c" counter name other
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "r-c" ip daddr 198.18.2.2 udp dport 4433 accept
    iifname "r-c" ip daddr 198.18.2.2 tcp dport { 4433, 4443 } accept
    iifname "r-s" accept
  }
}
EOF
}

up() {
  for n in client router server sites; do
    ip netns add "$(ns "$n")"
    mkdir -p "/etc/netns/$(ns "$n")"
    echo "nameserver 198.18.1.2" >"/etc/netns/$(ns "$n")/resolv.conf"
    run_in "$n" ip link set lo up
  done
  ip link add c-r netns "$(ns client)" type veth peer name r-c netns "$(ns router)"
  ip link add r-s netns "$(ns router)" type veth peer name s-r netns "$(ns server)"
  ip link add s-w netns "$(ns server)" type veth peer name w-s netns "$(ns sites)"
  run_in client ip addr add 198.18.0.1/24 dev c-r
  run_in client ip -6 addr add fd00:198:18::1/64 dev c-r nodad
  run_in router ip addr add 198.18.0.254/24 dev r-c
  run_in router ip -6 addr add fd00:198:18::fe/64 dev r-c nodad
  run_in router ip addr add 198.18.2.254/24 dev r-s
  run_in server ip addr add 198.18.2.2/24 dev s-r
  run_in server ip addr add 198.18.1.1/24 dev s-w
  run_in sites ip addr add 198.18.1.2/24 dev w-s
  run_in server ip -6 addr add fd00:198:18:1::1/64 dev s-w nodad
  run_in sites ip -6 addr add fd00:198:18:1::2/64 dev w-s nodad
  for l in "client c-r" "router r-c" "router r-s" "server s-r" "server s-w" "sites w-s"; do
    set -- $l
    run_in "$1" ip link set "$2" up
  done
  run_in client ip route add default via 198.18.0.254 dev c-r
  run_in client ip -6 route add default via fd00:198:18::fe dev c-r
  run_in server ip route add default via 198.18.2.254 dev s-r
  run_in sites ip route add default via 198.18.1.1 dev w-s
  run_in sites ip -6 route add default via fd00:198:18:1::1 dev w-s
  run_in router sysctl -qw net.ipv4.ip_forward=1
  run_in server sysctl -qw net.ipv4.ip_forward=0
  # The server relays pings through ICMP datagram sockets, which a new namespace allows nobody.
  run_in server sysctl -qw net.ipv4.ping_group_range="0 2147483647"
  router_rules | run_in router nft -f -
  # The links' own IPv6 addresses settle (duplicate address detection) before anyone looks.
  for _ in $(seq 50); do
    [[ -z $(run_in client ip -6 addr show tentative) && -z $(run_in router ip -6 addr show tentative) ]] && break
    sleep 0.1
  done
}

down() {
  for n in client router server sites; do
    local name
    name=$(ns "$n")
    if ip netns list | grep -qw "$name"; then
      # Whatever still runs in the namespace goes with it.
      for pid in $(ip netns pids "$name" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns del "$name" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$name"
  done
}

case "$cmd" in
  up) down; up ;;
  down) down ;;
  counters) run_in router nft list counters table inet lab; run_in router nft list set inet lab other4; run_in router nft list set inet lab other6 ;;
  exec) n=$1; shift; run_in "$n" "$@" ;;
  *) sed -n '2,21p' "$0" >&2; exit 2 ;;
esac
