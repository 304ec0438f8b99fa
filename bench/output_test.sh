#!/usr/bin/env bash
# mirvak-bench's output follows Google Benchmark's own flags: JSON that parses under
# --benchmark_format=json (ratios go to standard error then), no colour codes when standard
# output is not a terminal, colour when --benchmark_color=true asks for it.
set -euo pipefail
bench=$1
args=(--benchmark_filter=BM_AppendStreamPacket --benchmark_min_time=0.01)
fail() { echo "FAIL: $*" >&2; exit 1; }

"$bench" "${args[@]}" --benchmark_format=json 2>/dev/null |
  python3 -c 'import json, sys; d = json.load(sys.stdin); assert d["benchmarks"][0]["name"] == "BM_AppendStreamPacket"' ||
  fail "--benchmark_format=json is not JSON"
out=$("$bench" "${args[@]}" 2>/dev/null)
grep -q 'BM_AppendStreamPacket' <<<"$out" || fail "console output lacks the benchmark"
! grep -q $'\e' <<<"$out" || fail "colour codes on a pipe"
grep -q $'\e' <<<"$("$bench" "${args[@]}" --benchmark_color=true 2>/dev/null)" ||
  fail "--benchmark_color=true gives no colour"
echo "mirvak-bench output: 3 passed, 0 failed"
