#!/usr/bin/env bash
# A "start" racing a "stop", in a lab of its own: each round sends one of them (chosen at
# random, from whatever state the round before left), waits a random 0 to 30 ms (every other
# round: inside the first one's undoing of the network) or 20 to 400 ms after it was written,
# sends the other while the first may still be at work, and waits for both answers. The machine must then be in the state the later request asked for: after a stop,
# routes, rules, links and resolver file exactly as before any start; after a start, state
# "on", the tunnel's routes and the DNS override in force, and traffic through the tunnel.
#
#   tests/e2e/race.sh BUILD_DIR [ROUNDS]     (default 12 rounds)
set -euo pipefail
source "$(dirname "$0")/common.sh"
e2e_init "${1:?usage: race.sh BUILD_DIR [ROUNDS]}"
rounds=${2:-12}
lab_up
echo hello >"$work/www/small"
server_up
daemon_up
snapshot "$work/before"
req_start=$(start_req)
req_stop='{"op":"stop"}'

check_up() {
  wait_state on 15
  grep -qx 'nameserver 1.1.1.1' "$resolv" || fail "round $1: up, but the DNS override is not in force"
  local r
  r=$(in_client ip -4 route)
  grep -Eq '^0\.0\.0\.0/1 dev ' <<<"$r" && grep -Eq '^128\.0\.0\.0/1 dev ' <<<"$r" ||
    fail "round $1: up, but the tunnel's routes are missing: $r"
  [[ $(in_client curl -sS --fail --max-time 10 http://198.18.1.2/small) == hello ]] ||
    fail "round $1: up, but no traffic through the tunnel"
}
check_down() {
  [[ $(state) == off ]] || fail "round $1: state $(state) after the last request asked stop"
  snapshot "$work/after"
  diff -u "$work/before" "$work/after" || fail "round $1: routes or DNS not fully restored"
}

for i in $(seq "$rounds"); do
  if ((i % 2)); then ms=$((RANDOM % 31)); else ms=$((20 + RANDOM % 381)); fi
  if ((RANDOM % 2)); then
    first=$req_start second=$req_stop names="start, then stop" last=down
  else
    first=$req_stop second=$req_start names="stop, then start" last=up
  fi
  rm -f "$work/sent"
  CTL_SENT=$work/sent ctl "$first" >"$work/a1" &
  p1=$!
  while [[ ! -e $work/sent ]]; do sleep 0.005; done
  sleep "$(printf '0.%03d' "$ms")"
  a2=$(ctl "$second")
  wait "$p1"
  a1=$(cat "$work/a1")
  [[ $a1 == "{}" && $a2 == "{}" ]] || fail "round $i: answers \"$a1\" and \"$a2\""
  "check_$last" "$i"
  echo "round $i: $names ${ms} ms later: $last as asked"
done
ctl "$req_stop" >/dev/null
check_down end
ok "$rounds rounds of start racing stop, each ended in the state of the later request"
