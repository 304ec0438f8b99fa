# The end-to-end tests' shared part (sourced): a lab of its own (tests/e2e/lab.sh), the sites'
# services, the real mirvak-server and the real daemon, and a control-socket client.
#
#   e2e_init BUILD_DIR   names the lab after the calling process, makes the work directory,
#                        and arranges that everything is removed on exit (also on failure)
#   lab_up               namespaces, the sites' HTTP and DNS servers, the server's keys, the config
#   server_up [ARGS...] / server_down [SIGNAL]   mirvak-server in the server namespace (ARGS
#                        are more flags of its serve command)
#   daemon_up / daemon_down [SIGNAL]      mirvak-mac-helper serve in the client namespace
#   ctl JSON [UID]       one request to the daemon, prints its answer
#   in_client / in_server / in_sites CMD...
#   snapshot FILE        the client's routes, rules and resolver file
#   other_count          the router's "other" counter (packets of the client not to the server)
#   wait_state STATE SECONDS   polls "status" until its state is STATE
#   fail MESSAGE / check COND MESSAGE

e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab_sh=$e2e_dir/lab.sh

fail() {
  echo "FAIL: $*" >&2
  [[ -n ${LAB:-} ]] && ip netns list | grep -q "^$LAB-router" && "$lab_sh" counters 2>/dev/null | grep -v '^\s*$' >&2
  for f in "$work"/daemon.log "$work"/server.log; do
    [[ -s $f ]] && { echo "--- $(basename "$f") (last lines)" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}
ok() { echo "ok: $*"; }

e2e_init() {
  build=$(cd "${1:?build directory}" && pwd)
  helper_bin=$build/apps/mirvak-mac-helper/mirvak-mac-helper
  server_bin=$build/apps/mirvak-server/mirvak-server
  for f in "$helper_bin" "$server_bin"; do [[ -x $f ]] || { echo "missing $f" >&2; exit 2; }; done
  for p in curl dig ping nft dnsmasq python3 sha256sum; do
    command -v $p >/dev/null || { echo "missing $p (scripts/setup installs it)" >&2; exit 2; }
  done
  # Lab names: a letter and the PID (unique among the tests that run at once).
  export LAB=${LAB:-e$$}
  work=$(mktemp -d)
  chmod 0711 "$work"  # other users may pass through to the socket, not list or read
  mkdir -m 0711 "$work/sock"
  sock=$work/sock/helper.sock
  resolv=/etc/netns/$LAB-client/resolv.conf
  daemon_pid= server_pid=
  bg_pids=()  # the lab's other programs started here
  trap e2e_cleanup EXIT
  trap 'exit 130' INT TERM
}

e2e_cleanup() {
  local rc=$?
  set +e  # every step runs, whatever failed before it
  local p
  for p in $daemon_pid $server_pid "${bg_pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  for p in $daemon_pid $server_pid "${bg_pids[@]}"; do wait "$p" 2>/dev/null; done
  "$lab_sh" down 2>/dev/null || true
  [[ -n ${KEEP_WORK:-} ]] && echo "work directory kept: $work" || rm -rf "$work"
  return $rc
}

# (Programs left running are started with "ip netns exec" itself, not these functions, so that
# $! is the program's own PID: ip and env exec it.)
in_client() { ip netns exec "$LAB-client" "$@"; }
in_server() { ip netns exec "$LAB-server" "$@"; }
in_sites() { ip netns exec "$LAB-sites" "$@"; }

b64url() { python3 -c 'import base64,sys; print(base64.urlsafe_b64encode(sys.stdin.buffer.read()).decode().rstrip("="))'; }

lab_up() {
  "$lab_sh" up
  # The sites: HTTP (files in $work/www, uploads hashed) and DNS for the name "site.lab".
  mkdir -p "$work/www"
  ip netns exec "$LAB-sites" python3 "$e2e_dir/sites.py" 198.18.1.2 80 "$work/www" >"$work/sites.out" 2>"$work/sites.log" &
  bg_pids+=($!)
  ip netns exec "$LAB-sites" dnsmasq --keep-in-foreground --no-resolv --no-hosts --user=root \
    --listen-address=198.18.1.2 --bind-interfaces --pid-file="$work/dnsmasq.pid" \
    --address=/site.lab/198.18.1.2 --log-facility="$work/dnsmasq.log" &
  bg_pids+=($!)
  for _ in $(seq 100); do [[ -s $work/sites.out ]] && break; sleep 0.05; done
  [[ -s $work/sites.out ]] || fail "the sites' HTTP server did not start: $(cat "$work/sites.log")"
  # The server's key and a client key; the config names the server by its lab address.
  "$server_bin" genkey -key-file "$work/server.key" >/dev/null
  "$server_bin" genkey -key-file "$work/client.key" >/dev/null
  local sp k
  sp=$("$server_bin" pubkey -key-file "$work/server.key")
  k=$(head -c 43 "$work/client.key")
  uri="mirvak://$(printf '{"v":1,"n":"lab","s":"198.18.2.2:4433","sp":"%s","k":"%s","t":"udp,tcp"}' "$sp" "$k" | b64url)"
}

server_up() {
  : >"$work/server.addrs"
  ip netns exec "$LAB-server" "$server_bin" serve -key-file "$work/server.key" -udp 198.18.2.2:4433 -tcp 198.18.2.2:4433 \
    -rewrite 1.1.1.1:53=198.18.1.2:53 -allow-private "$@" >"$work/server.addrs" 2>>"$work/server.log" &
  server_pid=$!
  local want=2
  [[ " $* " == *" -reality "* ]] && want=3
  for _ in $(seq 100); do [[ $(wc -l <"$work/server.addrs") -ge $want ]] && return 0; sleep 0.05; done
  fail "mirvak-server did not start"
}

server_down() {
  [[ -n $server_pid ]] || return 0
  kill "-${1:-TERM}" "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

daemon_up() {
  ip netns exec "$LAB-client" env MIRVAK_HELPER_SOCKET="$sock" MIRVAK_DATA_DIR="$work/data" MIRVAK_RESOLV_CONF="$resolv" \
    "$helper_bin" serve -user "${permitted_uid:-65534}" >>"$work/daemon.log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 100); do
    [[ -S $sock ]] && [[ $(ctl '{"op":"status"}' 2>/dev/null) == *'"v":"0.7.0"'* ]] && return 0
    sleep 0.05
  done
  fail "the daemon did not start"
}

daemon_down() {
  [[ -n $daemon_pid ]] || return 0
  kill "-${1:-TERM}" "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=
}

ctl() { python3 "$e2e_dir/ctl.py" "$sock" "$@"; }

# A member of the JSON answer on standard input, by a Python expression on `a`.
jget() { python3 -c 'import json,sys; a=json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"; }

state() { ctl '{"op":"status"}' | jget 'a["status"]["state"]'; }

wait_state() {
  local want=$1 secs=$2 s=
  for _ in $(seq $((secs * 10))); do
    s=$(state) && [[ $s == "$want" ]] && return 0
    sleep 0.1
  done
  fail "state is \"$s\", not \"$want\" after ${secs}s"
}

snapshot() {
  {
    echo "# ip -4 route show table all"; in_client ip -4 route show table all
    echo "# ip -6 route show table all"; in_client ip -6 route show table all
    echo "# ip -4 rule"; in_client ip -4 rule
    echo "# ip -6 rule"; in_client ip -6 rule
    echo "# links"; in_client ip -o link | awk '{print $2}'
    echo "# $resolv"; cat "$resolv"
  } >"$1"
}

other_count() {
  in_client true  # the lab exists
  ip netns exec "$LAB-router" nft list counter inet lab other | awk '/packets/ {print $2}'
}
to_server_count() {
  ip netns exec "$LAB-router" nft list counter inet lab to_server | awk '/packets/ {print $2}'
}

# The start request for the lab's config; extra JSON members may follow ("kill":true).
start_req() { printf '{"op":"start","uri":"%s"%s}' "$uri" "${1:+,$1}"; }
