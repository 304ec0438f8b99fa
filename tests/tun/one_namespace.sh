# Sourced by the TUN test scripts: one_namespace PREFIX makes the namespace $ns (PREFIX and
# this shell's PID, so parallel runs never share one) with its loopback up, a scratch
# directory $work, in_ns to run a command inside, and a cleanup on exit that stops whatever
# still runs in the namespace and removes both.
one_namespace() {
  ns=$1$$
  work=$(mktemp -d)
  trap one_namespace_cleanup EXIT
  ip netns add "$ns"
  ip netns exec "$ns" ip link set lo up
}
one_namespace_cleanup() {
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  sleep 0.2
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
in_ns() { ip netns exec "$ns" "$@"; }
