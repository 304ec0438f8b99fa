#!/usr/bin/env bash
# The whole client end to end in a lab of its own: the real daemon in the client namespace,
# the real mirvak-server, real curl, dig and ping. After "start": status "on" with its paths;
# a 100 MB download and a 20 MB upload through the tunnel, byte for byte (SHA-256); dig of
# 1.1.1.1 answered by the sites' dnsmasq through the server's rewrite; 100 pings answered;
# the router saw nothing of the client's but its packets to the server's ports. After
# "stop": the client's routes, rules, links and resolver file exactly as before.
#
#   tests/e2e/tunnel.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"
e2e_init "${1:?usage: tunnel.sh BUILD_DIR}"
lab_up
head -c $((100 * 1000 * 1000)) /dev/urandom >"$work/www/big"
head -c $((20 * 1000 * 1000)) /dev/urandom >"$work/up"
server_up
daemon_up

snapshot "$work/before"
other0=$(other_count)
to0=$(to_server_count)

a=$(ctl "$(start_req)")
[[ $a == "{}" ]] || fail "start answered $a"
wait_state on 15
st=$(ctl '{"op":"status"}')
echo "status: $st"
paths=$(jget 'len(a["status"]["paths"] or [])' <<<"$st")
((paths >= 1)) || fail "status on without paths: $st"
jget 'a["status"]["paths"][0]["t"]' <<<"$st" | grep -Eq '^(udp|tcp)' || fail "path label: $st"
grep -qx 'nameserver 1.1.1.1' "$resolv" || fail "DNS override not in force: $(cat "$resolv")"
ok "start: state on, $paths path(s), resolver at 1.1.1.1"

# 100 MB down, byte-exact.
t0=$(date +%s.%N)
in_client curl -sS --fail --max-time 120 -o "$work/got" http://198.18.1.2/big || fail "download"
t1=$(date +%s.%N)
[[ $(sha256sum <"$work/got") == $(sha256sum <"$work/www/big") ]] || fail "download: bytes differ"
ok "100 MB download byte-exact ($(echo "scale=0; 800 / ($t1 - $t0)" | bc) Mbit/s)"
rm -f "$work/got"

# 20 MB up, byte-exact: the site answers the length and hash of what it received.
want="$(stat -c %s "$work/up") $(sha256sum <"$work/up" | awk '{print $1}')"
t0=$(date +%s.%N)
got=$(in_client curl -sS --fail --max-time 60 -T "$work/up" http://198.18.1.2/up) || fail "upload"
t1=$(date +%s.%N)
[[ $got == "$want" ]] || fail "upload: site got \"$got\", sent \"$want\""
ok "20 MB upload byte-exact ($(echo "scale=0; 160 / ($t1 - $t0)" | bc) Mbit/s)"

# DNS through 1.1.1.1 (UDP, then TCP), answered by the sites' dnsmasq.
for proto in +notcp +tcp; do
  a=$(in_client dig @1.1.1.1 site.lab A +short +time=3 +tries=2 $proto) || fail "dig $proto"
  [[ $a == 198.18.1.2 ]] || fail "dig $proto answered \"$a\""
done
ok "dig @1.1.1.1 site.lab answered 198.18.1.2 over UDP and TCP"

# 100 pings, every one answered.
out=$(in_client ping -c 100 -i 0.01 -W 2 -q 198.18.1.2) || true
grep -q '100 packets transmitted, 100 received' <<<"$out" || fail "ping: $out"
ok "100 pings answered: $(tail -n 1 <<<"$out")"

other1=$(other_count)
to1=$(to_server_count)
((other1 == other0)) || fail "the router saw $((other1 - other0)) packet(s) of the client not to the server"
((to1 > to0)) || fail "nothing reached the server's ports"
ok "router: $((to1 - to0)) packets to the server's ports, none elsewhere"

[[ $(ctl '{"op":"stop"}') == "{}" ]] || fail "stop"
[[ $(state) == off ]] || fail "state after stop: $(state)"
snapshot "$work/after"
diff -u "$work/before" "$work/after" || fail "routes, rules, links or DNS differ after stop"
ok "stop: routes, rules, links and resolver file as before"
