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
