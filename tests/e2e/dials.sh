#!/usr/bin/env bash
# A start over three dials, UDP, TCP and the camouflaged TLS transport ("reality"), while the
# router drops every UDP packet to the server's port, in a lab of its own: the session comes
# up over the two TCP-borne paths, status shows exactly those, and everything is carried:
# a download byte for byte, dig through 1.1.1.1, pings. Once the router lets UDP through
# again, a UDP path joins.
#
#   tests/e2e/dials.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"
e2e_init "${1:?usage: dials.sh BUILD_DIR}"
mint=$build/tests/e2e/lab_mint
[[ -x $mint ]] || { echo "missing $mint" >&2; exit 2; }
lab_up
head -c $((10 * 1000 * 1000)) /dev/urandom >"$work/www/file"
rp=$("$server_bin" genkey -key-file "$work/reality.key")
# The camouflage site that every other visitor of the reality port is relayed to; our own
# client never reaches it.
server_up -reality 198.18.2.2:4443 -reality-key-file "$work/reality.key" \
  -reality-target 198.18.1.2:443 -short-id 0123
daemon_up
seed=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["operator_ed25519_seed"])' "$e2e_dir/../fixtures/keys.json")
op_pub=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["operator_pub"])' "$e2e_dir/../fixtures/keys.json")
sp=$("$server_bin" pubkey -key-file "$work/server.key")
k=$(head -c 43 "$work/client.key")
# Two endpoints: UDP and TCP on 4433, the camouflaged transport on 4443 (www.example.com is
# only the name its hello presents).
tok=$("$mint" token "$seed" "$k" 1 "$sp" 198.18.2.2:4433/udp,tcp "198.18.2.2:4443/reality/$rp/www.example.com/0123")
uri3="mirvak://$(printf '{"v":2,"n":"lab3","k":"%s","op":"%s","tok":"%s"}' "$k" "$op_pub" "$tok" | b64url)"

labels() { ctl '{"op":"status"}' | jget '",".join(sorted(p["t"] for p in (a["status"]["paths"] or [])))'; }

ip netns exec "$LAB-router" nft insert rule inet lab forward iifname r-c udp dport 4433 counter drop comment '"udp-block"'
udp_dropped() {
  ip netns exec "$LAB-router" nft list chain inet lab forward | awk '/udp-block/ {for (i = 1; i <= NF; i++) if ($i == "packets") print $(i + 1)}'
}
a=$(ctl "{\"op\":\"start\",\"uri\":\"$uri3\"}")
[[ $a == "{}" ]] || fail "start answered $a"
wait_state on 20
got=
for _ in $(seq 100); do
  got=$(labels)
  [[ $got == "reality,tcp" ]] && break
  sleep 0.1
done
[[ $got == "reality,tcp" ]] || fail "paths with UDP blocked: \"$got\", want reality and tcp"
(($(udp_dropped) > 0)) || fail "the engine never tried UDP"
ok "start with UDP blocked: status on over the paths that work ($got); $(udp_dropped) UDP packets dropped by the router"

in_client curl -sS --fail --max-time 60 -o "$work/got" http://198.18.1.2/file || fail "download"
cmp -s "$work/got" "$work/www/file" || fail "download: bytes differ"
a=$(in_client dig @1.1.1.1 site.lab A +short +time=3 +tries=2) || fail "dig"
[[ $a == 198.18.1.2 ]] || fail "dig answered \"$a\""
out=$(in_client ping -c 20 -i 0.05 -W 2 -q 198.18.1.2) || true
grep -q '20 packets transmitted, 20 received' <<<"$out" || fail "ping: $out"
[[ $(labels) == "reality,tcp" ]] || fail "paths after the traffic: $(labels)"
ok "UDP blocked: 10 MB byte-exact, dig through 1.1.1.1 and 20 pings carried"

# The router lets UDP through again: the path keeper of the UDP dial joins its path.
ip netns exec "$LAB-router" nft delete rule inet lab forward handle \
  "$(ip netns exec "$LAB-router" nft -a list chain inet lab forward | awk '/udp-block/ {print $NF}')"
for _ in $(seq 300); do
  got=$(labels)
  [[ $got == "reality,tcp,udp" ]] && break
  sleep 0.1
done
[[ $got == "reality,tcp,udp" ]] || fail "paths after UDP came back: \"$got\""
in_client curl -sS --fail --max-time 60 -o "$work/got" http://198.18.1.2/file || fail "download over three paths"
cmp -s "$work/got" "$work/www/file" || fail "download over three paths: bytes differ"
ok "UDP let through again: a UDP path joined ($got), traffic still byte-exact"
# The physical default route moves to another gateway: the kernel's notice wakes the watch
# task, the engine's own (interface-scoped) default route follows it, traffic flows on.
scoped() { in_client ip -4 route show table 7411 | grep '^default' || true; }
[[ $(scoped) == "default via 198.18.0.254 dev c-r"* ]] || fail "scoped route while up: \"$(scoped)\""
ip netns exec "$LAB-router" ip addr add 198.18.0.253/24 dev r-c
in_client ip route replace default via 198.18.0.253 dev c-r
for _ in $(seq 50); do [[ $(scoped) == "default via 198.18.0.253 dev c-r"* ]] && break; sleep 0.05; done
[[ $(scoped) == "default via 198.18.0.253 dev c-r"* ]] || fail "the scoped route did not follow the new gateway: \"$(scoped)\""
in_client curl -sS --fail --max-time 30 -o "$work/got" http://198.18.1.2/file || fail "download after the gateway moved"
cmp -s "$work/got" "$work/www/file" || fail "download after the gateway moved: bytes differ"
ok "the default route moved to 198.18.0.253: the scoped route followed within 2.5 s, traffic byte-exact"
[[ $(ctl '{"op":"stop"}') == "{}" ]] || fail "stop"
[[ -z $(scoped) ]] || fail "scoped route left after stop: $(scoped)"
