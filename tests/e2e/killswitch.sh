#!/usr/bin/env bash
# The kill switch end to end, in a lab of its own.
# With "kill" on and the server killed: the tunnel stays up, and while curl, dig and ping try
# the sites not one packet of the client reaches the router except toward the server's ports
# (the router's "other" counter); once the server is back, traffic flows again.
# With "kill" off and the server killed: 30 to 32 s after the session is lost the daemon takes
# the tunnel down by itself (that wait is the rule, not a choice of this test); the routes,
# rules and resolver file are then as before the start, and direct traffic flows.
#
#   tests/e2e/killswitch.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"
e2e_init "${1:?usage: killswitch.sh BUILD_DIR}"
lab_up
echo hello >"$work/www/small"
server_up
daemon_up
snapshot "$work/before"

fetch() { in_client curl -sS --fail --max-time "${1:-10}" http://198.18.1.2/small; }

# --- kill switch on
a=$(ctl "$(start_req '"kill":true')")
[[ $a == "{}" ]] || fail "start answered $a"
wait_state on 15
[[ $(fetch) == hello ]] || fail "no traffic through the tunnel"
[[ $(ctl '{"op":"status"}' | jget 'a["kill"]') == True ]] || fail "status does not show the kill switch"

server_down KILL
other0=$(other_count)
to0=$(to_server_count)
# Everything the machine tries now: TCP, DNS over UDP, ping, to the sites and to a public name.
fetch 3 >/dev/null 2>&1 && fail "a fetch succeeded with the server dead"
in_client dig @1.1.1.1 site.lab +time=1 +tries=1 >/dev/null 2>&1 || true
in_client ping -c 3 -i 0.2 -W 1 -q 198.18.1.2 >/dev/null 2>&1 || true
in_client curl -sS --max-time 2 http://198.18.2.2:8080/ >/dev/null 2>&1 || true
# The engine keeps trying the server meanwhile (on the server's ports only).
end=$((SECONDS + 20))
while ((SECONDS < end)) && (($(to_server_count) == to0)); do sleep 0.2; done
sleep 2
other1=$(other_count)
to1=$(to_server_count)
((other1 == other0)) || fail "kill switch on: $((other1 - other0)) packet(s) of the client reached the router elsewhere"
((to1 > to0)) || fail "the engine did not try the server again"
[[ $(state) != off ]] || fail "kill switch on: the tunnel went down"
grep -qx 'nameserver 1.1.1.1' "$resolv" || fail "kill switch on: DNS override gone"
ok "kill switch on, server dead: $((to1 - to0)) packets to the server's ports, none elsewhere; tunnel kept"

server_up
wait_state on 30
got=
for _ in $(seq 20); do got=$(fetch 5 2>/dev/null) && break; sleep 0.5; done
[[ $got == hello ]] || fail "no traffic after the server returned"
ok "server back: traffic flows again"

[[ $(ctl '{"op":"stop"}') == "{}" ]] || fail "stop"
snapshot "$work/after1"
diff -u "$work/before" "$work/after1" || fail "routes or DNS differ after stop"

# --- kill switch off: the watch task ends the tunnel 30 s after the session is lost
a=$(ctl "$(start_req '"kill":false')")
[[ $a == "{}" ]] || fail "start answered $a"
wait_state on 15
[[ $(fetch) == hello ]] || fail "no traffic through the tunnel (second start)"
server_down KILL
lost=$(date +%s.%N)
# The session notices the loss within a few seconds; the tunnel must stay until 30 s after.
end=$((SECONDS + 60))
while ((SECONDS < end)) && [[ $(state) != off ]]; do sleep 0.1; done
gone=$(date +%s.%N)
[[ $(state) == off ]] || fail "kill switch off: tunnel still up 60 s after the server died"
took=$(echo "$gone - $lost" | bc)
(($(echo "$took >= 30" | bc))) || fail "kill switch off: tunnel down after ${took}s, before 30 s"
grep -q 'down (no session for 30 s, kill switch off)' "$work/daemon.log" || fail "no log line for the watch task's stop"
snapshot "$work/after2"
diff -u "$work/before" "$work/after2" || fail "routes or DNS differ after the watch task's stop"
# Direct traffic: a service on the server's host, reached on the way the router lets through.
mkdir -p "$work/direct"
echo direct >"$work/direct/d"
ip netns exec "$LAB-server" python3 "$e2e_dir/sites.py" 198.18.2.2 4443 "$work/direct" >"$work/direct.out" 2>&1 &
bg_pids+=($!)
for _ in $(seq 100); do [[ -s $work/direct.out ]] && break; sleep 0.05; done
[[ $(in_client curl -sS --fail --max-time 5 http://198.18.2.2:4443/d) == direct ]] || fail "no direct traffic after the tunnel went down"
ok "kill switch off, server dead: tunnel down after ${took}s, routes and DNS restored, direct traffic flows"
