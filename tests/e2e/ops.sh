#!/usr/bin/env bash
# Every operation that asks the server, end to end in a lab of its own: the real daemon, the
# real mirvak-server answering from an answers file, the test speaking to the control socket
# as the app does. Answer lines are compared byte for byte: the server's answers arrive as
# JSON values embedded in the answer, compacted and otherwise exactly as the server wrote
# them; bad answers, a full device list and the server's refusal codes give their errors.
#   not connected: places, account, emergency, referrals, claim, latest and register fail
#     with "not connected"; update, set_place and stop succeed
#   up (a version-2 config made from an access key): every answer of the first server;
#     register without `replace` imports the server's token (the answer's uri, rebuilt here),
#     again with the token config answers {}, with `replace` registers again; update to a
#     config of the same keys renames the tunnel and changes its paths to TCP, one of other
#     keys is refused by the engine and changes nothing; set_place outside the home place
#     refuses IPv6 destinations and back home allows them
#   a server with bad answers, then one with refusal codes
#
#   tests/e2e/ops.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"
e2e_init "${1:?usage: ops.sh BUILD_DIR}"
mint=$build/tests/e2e/lab_mint
[[ -x $mint ]] || { echo "missing $mint" >&2; exit 2; }
lab_up
echo hello >"$work/www/small"
echo "hello over IPv6" >"$work/www/small6"
ip netns exec "$LAB-sites" python3 "$e2e_dir/sites.py" fd00:198:18:1::2 80 "$work/www" >"$work/sites6.out" 2>"$work/sites6.log" &
bg_pids+=($!)
for _ in $(seq 100); do [[ -s $work/sites6.out ]] && break; sleep 0.05; done

fixture() { python3 -c 'import json,sys
d = json.load(open(sys.argv[1]))
for k in sys.argv[2:]: d = d[k]
print(d)' "$e2e_dir/../fixtures/keys.json" "$@"; }
seed=$(fixture operator_ed25519_seed)
op_pub=$(fixture operator_pub)
sp=$("$server_bin" pubkey -key-file "$work/server.key")
k=$(head -c 43 "$work/client.key")
acc=$("$mint" access "$seed" 1 "$(fixture access_keys 1)" lab-sub "$sp" 198.18.2.2:4433/udp,tcp)
tok=$("$mint" token "$seed" "$k" 3 "$sp" 198.18.2.2:4433/udp,tcp)
# mirvak:// and the unpadded base64url of a JSON text.
mkuri() { printf 'mirvak://%s' "$(printf '%s' "$1" | b64url)"; }
acc_uri=$(mkuri "{\"v\":2,\"n\":\"lab\",\"k\":\"$k\",\"op\":\"$op_pub\",\"acc\":\"$acc\"}")
# What register must answer: the same config with the server's token, members in the
# config's order.
tok_uri=$(mkuri "{\"v\":2,\"n\":\"lab\",\"k\":\"$k\",\"op\":\"$op_pub\",\"tok\":\"$tok\",\"acc\":\"$acc\"}")

# The first server's answers: texts are answered as their bytes (white space, member order,
# number forms and escapes as written here), which is what the helper must pass on.
python3 - "$work/answers1.json" "$tok" <<'PY'
import json, sys
a = {
    "place": '[ {"name": "de", "load": 0.50, "flag": "\U0001F1E9\U0001F1EA"},\n  {"name": "nl", "note": "a <b> & c"} ]',
    "account": '{"plan":"pro", "expires": 1767225600, "devices": 2, "ratio": 1e2}',
    "referrals": '{"code": "ABC", "list": [ {"id": 42, "by": "caf\\u00e9"} ] }',
    "claim": '{ "ok" : true, "id": 42 }',
    "emergency": '{"uri": "mirvak://e", "until": -17}',
    "version": '\n{"latest": "1.5.0", "url": "https://dl.lab/?a=1&b=2"}\n',
    "register": "  " + sys.argv[2] + "\n",
    "home": "de",
}
json.dump(a, open(sys.argv[1], "w"))
PY
server_up -answers "$work/answers1.json"
daemon_up

# expect REQUEST ANSWER: the daemon's answer line must be ANSWER exactly.
expect() {
  local got
  got=$(ctl "$1")
  [[ $got == "$2" ]] || fail "request $1
  answered $got
  expected $2"
}
since() { ctl '{"op":"status"}' | jget 'a["status"]["since"]'; }
# Waits until the tunnel is on with a session newer than the one that began at $1.
wait_new_session() {
  for _ in $(seq 300); do
    [[ $(state) == on && $(since) != "$1" ]] && return 0
    sleep 0.1
  done
  fail "no new session within 30 s"
}
fetch() { in_client curl -sS --fail --max-time "${2:-5}" "$1"; }

# --- not connected
nc='{"err":"not connected"}'
for op in places account emergency referrals claim latest; do
  expect "{\"op\":\"$op\"}" "$nc"
done
expect "{\"op\":\"register\",\"uri\":\"$acc_uri\"}" "$nc"
expect '{"op":"register","uri":"mirvak://e30"}' '{"err":"config: version 0 is not supported"}'
expect "{\"op\":\"update\",\"uri\":\"$acc_uri\"}" '{}'
expect '{"op":"update","uri":"x"}' '{"err":"not a mirvak:// config"}'
expect '{"op":"set_place","place":"nl"}' '{}'
expect '{"op":"stop"}' '{}'
expect '{"op":"status"}' '{"kill":false,"status":{"state":"off","since":0,"name":"","paths":null,"up":0,"down":0},"v":"0.7.0"}'
ok "down: the server requests answer \"not connected\"; update, set_place, stop and status answer"

# --- up, from the access key's config
expect "{\"op\":\"start\",\"uri\":\"$acc_uri\",\"device\":\"MacBookAir10,1\",\"place\":\"de\",\"kill\":true}" '{}'
wait_state on 15
st=$(ctl '{"op":"status"}')
python3 - "$st" <<'PY' || fail "status answer: $st"
import json, sys
pairs = []
a = json.loads(sys.argv[1], object_pairs_hook=lambda p: pairs.append([k for k, _ in p]) or dict(p))
assert pairs[-1] == ["kill", "status", "v"], pairs[-1]
assert a["kill"] is True and a["v"] == "0.7.0"
s = a["status"]
assert list(s)[:6] == ["state", "since", "name", "paths", "up", "down"], list(s)
assert s["state"] == "on" and s["name"] == "lab" and s["since"] > 0, s
assert s["paths"] and all(p["t"] in ("udp", "tcp") for p in s["paths"]), s["paths"]
PY
[[ $(fetch http://198.18.1.2/small) == hello ]] || fail "no traffic through the tunnel"

expect '{"op":"places"}' '{"places":[{"name":"de","load":0.50,"flag":"🇩🇪"},{"name":"nl","note":"a \u003cb\u003e \u0026 c"}]}'
expect '{"op":"account"}' '{"account":{"plan":"pro","expires":1767225600,"devices":2,"ratio":1e2}}'
expect '{"op":"referrals"}' '{"referrals":{"code":"ABC","list":[{"id":42,"by":"caf\u00e9"}]}}'
expect '{"op":"claim","id":42}' '{"claim":{"ok":true,"id":42}}'
expect '{"op":"emergency"}' '{"emergency":{"uri":"mirvak://e","until":-17}}'
expect '{"op":"latest","app":"1.4.0"}' '{"latest":{"latest":"1.5.0","url":"https://dl.lab/?a=1\u0026b=2"}}'
ok "up: places, account, referrals, claim, emergency and latest carry the server's answers byte for byte"

expect "{\"op\":\"register\",\"uri\":\"$acc_uri\"}" "{\"uri\":\"$tok_uri\"}"
expect "{\"op\":\"register\",\"uri\":\"$tok_uri\"}" '{}'
expect "{\"op\":\"register\",\"uri\":\"$tok_uri\",\"replace\":\"K1\"}" "{\"uri\":\"$tok_uri\"}"
[[ $(fetch http://198.18.1.2/small) == hello ]] || fail "no traffic after the registration"
ok "register: the server's token imported (uri as rebuilt here); a token config without replace is left alone; with replace registered again"

# update: the same keys in a version-1 config named "lab2" with TCP alone.
v1tcp=$(mkuri "{\"v\":1,\"n\":\"lab2\",\"s\":\"198.18.2.2:4433\",\"sp\":\"$sp\",\"k\":\"$k\",\"t\":\"tcp\"}")
expect "{\"op\":\"update\",\"uri\":\"$v1tcp\"}" '{}'
labels=
for _ in $(seq 100); do
  st=$(ctl '{"op":"status"}')
  labels=$(jget '",".join(sorted(set(p["t"] for p in (a["status"]["paths"] or []))))' <<<"$st")
  [[ $(jget 'a["status"]["name"]' <<<"$st") == lab2 && $labels == tcp ]] && break
  sleep 0.1
done
[[ $(jget 'a["status"]["name"]' <<<"$st") == lab2 && $labels == tcp ]] || fail "update: status $st"
[[ $(fetch http://198.18.1.2/small) == hello ]] || fail "no traffic after the update"
"$server_bin" genkey -key-file "$work/other.key" >/dev/null
other=$(mkuri "{\"v\":1,\"n\":\"lab3\",\"s\":\"198.18.2.2:4433\",\"sp\":\"$sp\",\"k\":\"$(head -c 43 "$work/other.key")\"}")
expect "{\"op\":\"update\",\"uri\":\"$other\"}" '{}'
[[ $(ctl '{"op":"status"}' | jget 'a["status"]["name"]') == lab2 ]] || fail "an update with other keys changed the tunnel"
ok "update: same keys renamed the tunnel and left it on TCP paths alone; other keys changed nothing"

# set_place: outside the home place ("de") IPv6 destinations are refused.
[[ $(fetch 'http://[fd00:198:18:1::2]/small6') == "hello over IPv6" ]] || fail "no IPv6 traffic at home"
s0=$(since)
expect '{"op":"set_place","place":"nl"}' '{}'
wait_new_session "$s0"
fetch 'http://[fd00:198:18:1::2]/small6' 3 >/dev/null 2>&1 && fail "IPv6 carried outside the home place"
[[ $(fetch http://198.18.1.2/small) == hello ]] || fail "no IPv4 traffic outside the home place"
s0=$(since)
expect '{"op":"set_place","place":"de"}' '{}'
wait_new_session "$s0"
[[ $(fetch 'http://[fd00:198:18:1::2]/small6') == "hello over IPv6" ]] || fail "no IPv6 traffic back home"
ok "set_place: away from home IPv6 refused and IPv4 carried; back home IPv6 carried"

# --- a server whose answers are not JSON, and whose account is full
python3 - "$work/answers2.json" <<'PY'
import json, sys
json.dump({
    "place": "", "account": "{", "emergency": "x", "referrals": "nope", "claim": "[1,",
    "version": "",
    "register": '{"devices": [{"key": "K1", "model": "MacBookAir10,1", "platform": "mac", "last": 1767000000}]}',
}, open(sys.argv[1], "w"))
PY
s0=$(since)
server_down
server_up -answers "$work/answers2.json"
wait_new_session "$s0"
expect '{"op":"places"}' '{"err":"bad places answer"}'
expect '{"op":"account"}' '{"err":"bad account answer"}'
expect '{"op":"emergency"}' '{"err":"bad emergency answer"}'
expect '{"op":"referrals"}' '{"err":"bad referrals answer"}'
expect '{"op":"claim","id":7}' '{"err":"bad claim answer"}'
expect '{"op":"latest","app":"1.4.0"}' '{}'
expect "{\"op\":\"register\",\"uri\":\"$acc_uri\"}" '{"devices":[{"key":"K1","model":"MacBookAir10,1","platform":"mac","last":1767000000}],"err":"devices full"}'
ok "bad answers: \"bad <op> answer\", latest dropped, a full account lists its devices"

# --- a server that refuses registration and emergency access
s0=$(since)
server_down
server_up -register-code 5 -emergency-code 8
wait_new_session "$s0"
expect "{\"op\":\"register\",\"uri\":\"$tok_uri\",\"replace\":\"K1\"}" '{"err":"no volume"}'
expect '{"op":"emergency"}' '{"err":"emergency used"}'
expect '{"op":"account"}' '{"err":"stream reset by peer (code 1)"}'
ok "refusals: register \"no volume\", emergency \"emergency used\", an unserved request its reset"

expect '{"op":"stop"}' '{}'
expect '{"op":"stop"}' '{}'
expect '{"op":"places"}' "$nc"
ok "stop twice, then \"not connected\" again"
