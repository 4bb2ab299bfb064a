#!/usr/bin/env bash
# Prints the safety policy's figures: median time per check with a warm cache,
# against the targets (path check <= 1 us, URL check <= 3 us).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ORLINDE_BUILD_DIR:-build}
exe=""
for candidate in "$BUILD/bench/safety_bench" "$BUILD/safety_bench"; do
  if [ -x "$candidate" ]; then exe=$candidate; break; fi
done
if [ -z "$exe" ]; then
  echo "safety: safety_bench not built in $BUILD" >&2
  exit 1
fi

"$exe" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '
    /_median"?,/ {
      name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
      ns = $4 + 0                       # cpu_time, in ns
      target = ""
      if (name == "BM_CheckPathAccess") target = 1000
      if (name == "BM_CheckUrlAccess") target = 3000
      if (target != "")
        printf "safety %-28s median %8.1f ns  (target <= %d ns: %s)\n", name, ns, target, (ns <= target ? "met" : "MISSED")
      else
        printf "safety %-28s median %8.1f ns\n", name, ns
    }'
