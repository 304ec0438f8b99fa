#!/usr/bin/env bash
# Walks the README: runs every shell block marked `<!-- readme-test -->`, in order and in one
# shell as a reader would, with the programs of this build, and checks the outputs the README
# shows. Usage: readme_test.sh SOURCE_DIR BINARY_DIR
set -uo pipefail
src=$1
bin=$2
script=$(mktemp)
out=$(mktemp)
# The helper as built with the fixture keys, so that the walk passes under any build settings.
shim=$(mktemp -d)
ln -s "$bin/tests/apps/mirvak-mac-helper-testkeys" "$shim/mirvak-mac-helper"
trap 'rm -rf "$script" "$out" "$shim"' EXIT

# The marked blocks, with "build/" pointing at this build's directory.
awk '/^<!-- readme-test -->$/ {want = 1; next}
     want && /^```/ { if (inside) { inside = 0; want = 0 } else { inside = 1 }; next }
     inside { print }' "$src/README.md" |
  sed -E "s#(\\\$repo/)?build/apps/#$bin/apps/#g; s#$bin/apps/mirvak-mac-helper(/mirvak-mac-helper)?#$shim\\1#g" >"$script"
[ -s "$script" ] || { echo "FAIL: no marked blocks in README.md"; exit 1; }

(cd "$src" && timeout 60 bash "$script") >"$out" 2>&1
[ -n "${READMETEST_SHOW:-}" ] && cat "$out"
passed=0 failed=0
expect() {  # expect NAME REGEX: some line of the output matches
  if grep -Eq "$2" "$out"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $1"; fi
}
expect "the daemon answers status" '^\{"kill":false,"status":\{"state":"off".*"v":"0\.7\.0"\}$'
expect "genkey prints a public key" '^[A-Za-z0-9_-]{43}$'
expect "issue access prints a link" '^mirvak://sub/[A-Za-z0-9_-]+$'
expect "the helper turns it into a config" '^mirvak://[A-Za-z0-9_-]+$'
expect "the own-keys configure line" '^cmake -S .* -DMIRVAK_OPERATOR_PUB=[A-Za-z0-9_-]{43} -DMIRVAK_LOG_PUB=[A-Za-z0-9_-]{43} -DMIRVAK_ACCESS_KEYS=1=[A-Za-z0-9_-]{43}$'
if grep -Eiq 'warning|error|not found|usage:' "$out"; then
  failed=$((failed + 1)); echo "FAIL: a command complained"
fi
if ((failed)); then echo "--- output:"; cat "$out"; fi
echo "readme: $passed passed, $failed failed"
((failed == 0))
