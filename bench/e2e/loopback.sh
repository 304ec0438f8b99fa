#!/usr/bin/env bash
# End-to-end loopback benchmark: one bulk stream through mirvak-server over the UDP, the
# TCP and the camouflaged TLS (reality) transport, and over all three at once (one multipath
# session), beside a plain TCP transfer over the same loopback, in one run.
#
#   bench/e2e/loopback.sh [BUILD_DIR] [BYTES]
#
# BUILD_DIR holds apps/mirvak-server/mirvak-server and bench/e2e/mirvak-e2e-client
# (default: build); BYTES defaults to 1 GiB. Everything listens on 127.0.0.1 with ports the
# system chooses. Each transfer is checked byte for byte by the sink. Prints one result line
# per transfer and a table with each tunnel's rate as a ratio of the plain TCP rate.
set -euo pipefail

build=${1:-build}
bytes=${2:-1073741824}
server_bin=$build/apps/mirvak-server/mirvak-server
client_bin=$build/bench/e2e/mirvak-e2e-client
for b in "$server_bin" "$client_bin"; do
  [[ -x $b ]] || { echo "missing $b (build mirvak-server and mirvak-e2e-client)" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

"$server_bin" genkey -key-file "$work/server.key" >/dev/null
reality_pub=$("$server_bin" genkey -key-file "$work/reality.key")
"$client_bin" sink >"$work/sink.out" 2>&1 &
sink_pid=$!
pids+=("$sink_pid")
sink=$(wait_line "$work/sink.out" sink)

# The reality listener's target is never visited here: only our own client connects.
"$server_bin" serve -key-file "$work/server.key" -udp 127.0.0.1:0 -tcp 127.0.0.1:0 \
  -reality 127.0.0.1:0 -reality-key-file "$work/reality.key" -reality-target 127.0.0.1:9 \
  -short-id 0123 -allow-private >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
pids+=("$server_pid")
udp=$(wait_line "$work/server.out" udp)
tcp=$(wait_line "$work/server.out" tcp)
reality=$(wait_line "$work/server.out" reality)

run() {
  "$client_bin" "$@" -sink "$sink" -bytes "$bytes" -sink-pid "$sink_pid" \
    -server-pid "$server_pid" 2>>"$work/client.err" | grep '^result ' || {
    echo "transfer failed: $*" >&2
    cat "$work/client.err" >&2
    return 1
  }
}

plain=$(run plain)
echo "$plain"
via_udp=$(run tunnel -server-key-file "$work/server.key" -udp "$udp")
echo "$via_udp"
via_tcp=$(run tunnel -server-key-file "$work/server.key" -tcp "$tcp")
echo "$via_tcp"
via_reality=$(run tunnel -server-key-file "$work/server.key" -reality "$reality" \
  -sni www.example.com -reality-pub "$reality_pub" -short-id 0123)
echo "$via_reality"
via_all=$(run tunnel -server-key-file "$work/server.key" -udp "$udp" -tcp "$tcp" \
  -reality "$reality" -sni www.example.com -reality-pub "$reality_pub" -short-id 0123)
echo "$via_all"

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }
p=$(field "$plain" gbit)
printf '\n%-26s %9s %8s %10s %10s %10s %9s\n' transfer Gbit/s "x plain" client_cpu server_cpu sink_cpu verified
for line in "$plain" "$via_udp" "$via_tcp" "$via_reality" "$via_all"; do
  g=$(field "$line" gbit)
  printf '%-26s %9.3f %8.3f %10s %10s %10s %9s\n' "$(field "$line" mode)" "$g" \
    "$(awk -v a="$g" -v b="$p" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
    "$(field "$line" client_cpu)" "$(field "$line" server_cpu)" "$(field "$line" sink_cpu)" \
    "$(field "$line" verified)"
done
t=$(field "$via_tcp" gbit)
r=$(field "$via_reality" gbit)
printf '\nreality / tcp transport: %.3f (target >= 0.7)\n' \
  "$(awk -v a="$r" -v b="$t" 'BEGIN { print (b > 0 ? a / b : 0) }')"
