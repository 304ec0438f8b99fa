# Shell functions the end-to-end benchmarks share; sourced, not run.

# Waits until the file has a line starting with the word and prints the rest of that line.
wait_line() {
  local file=$1 word=$2 l
  for _ in $(seq 100); do
    l=$(grep -m1 "^$word " "$file" 2>/dev/null || true)
    if [[ -n $l ]]; then echo "${l#"$word "}"; return 0; fi
    sleep 0.05
  done
  echo "no '$word' line in $file:" >&2
  cat "$file" >&2
  return 1
}

# two_namespaces PREFIX: makes namespaces $a and $b (PREFIX A / PREFIX B and the PID) with lo
# up and a scratch directory $work, and on exit kills what runs in the namespaces and removes
# all three.
two_namespaces() {
  a=${1}A$$
  b=${1}B$$
  work=$(mktemp -d)
  trap _two_namespaces_cleanup EXIT
  ip netns add "$a"
  ip netns add "$b"
  ip netns exec "$a" ip link set lo up
  ip netns exec "$b" ip link set lo up
}
_two_namespaces_cleanup() {
  for n in "$a" "$b"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  done
  sleep 0.2
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$work"
}
