#!/usr/bin/env bash
# The daemon killed while up, and who may use its socket, in a lab of its own.
# kill -9 while the tunnel is up leaves the DNS override in force; the next "serve" puts the
# saved resolver settings back before it serves, and a new "start" works.
# The socket answers root and the permitted user only: another user cannot connect to it, and
# even with the socket file opened to everyone, gets not one byte for a valid request.
#
#   tests/e2e/crash.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"
e2e_init "${1:?usage: crash.sh BUILD_DIR}"
lab_up
echo hello >"$work/www/small"
server_up
permitted_uid=65534
other_uid=65533
daemon_up
cp "$resolv" "$work/resolv.before"
fetch() { in_client curl -sS --fail --max-time 10 http://198.18.1.2/small; }

# --- who gets answers
status='{"op":"status"}'
[[ $(ctl "$status" "$permitted_uid") == *'"v":"0.7.0"'* ]] || fail "the permitted user got no answer"
[[ $(ctl "$status") == *'"v":"0.7.0"'* ]] || fail "root got no answer"
rc=0; out=$(ctl "$status" "$other_uid" 2>&1) || rc=$?
((rc == 3)) || fail "another user could connect to the socket (rc $rc): $out"
[[ $(stat -c '%u %g %a' "$sock") == "$permitted_uid 0 600" ]] || fail "socket owner/mode: $(stat -c '%u %g %a' "$sock")"
chmod 0666 "$sock"  # the kernel's peer credentials decide, not the file mode
rc=0; out=$(ctl "$(start_req)" "$other_uid" 2>&1) || rc=$?
((rc == 0)) && [[ -z $out ]] || fail "another user got an answer through an open socket file: rc $rc, \"$out\""
[[ $(state) == off ]] || fail "another user's start was carried out"
[[ $(ctl "$status" "$permitted_uid") == *'"v":"0.7.0"'* ]] || fail "the permitted user got no answer after the refusal"
ok "socket: root and uid $permitted_uid answered; uid $other_uid cannot connect, and with the file open gets nothing"

# --- kill -9 while up
a=$(ctl "$(start_req)" "$permitted_uid")
[[ $a == "{}" ]] || fail "start answered $a"
wait_state on 15
[[ $(fetch) == hello ]] || fail "no traffic through the tunnel"
daemon_down KILL
grep -qx 'nameserver 1.1.1.1' "$resolv" || fail "after kill -9 the override should still be in force: $(cat "$resolv")"
[[ -e $work/data/dns-saved.json ]] || fail "no saved DNS settings left behind"
daemon_up
diff -u "$work/resolv.before" "$resolv" || fail "the new daemon did not restore DNS at start"
ok "kill -9 while up: the next serve restored the resolver file"

a=$(ctl "$(start_req)")
[[ $a == "{}" ]] || fail "start after the crash answered $a"
wait_state on 15
[[ $(fetch) == hello ]] || fail "no traffic through the tunnel after the crash"
[[ $(ctl '{"op":"stop"}') == "{}" ]] || fail "stop"
diff -u "$work/resolv.before" "$resolv" || fail "DNS differs after stop"
ok "a new start after the crash carries traffic; stop restores DNS"
