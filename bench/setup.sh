#!/usr/bin/env bash
# Prints the setup subsystem's figures against their targets: verified vs
# plain download of 200 MB on loopback (time and peak memory), detection of
# the eight tools (and with one that never answers), and a second queue run
# with everything installed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ORLINDE_BUILD_DIR:-build}
tool="$BUILD/bench/setup_figures"
[ -x "$tool" ] || { echo "setup: $tool not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each tool prints its log, then one JSON line of figures.
dl=$("$tool" --download "$work/dl" | tail -n1)
rm -rf "$work/dl"
det=$("$tool" --detect "$work/det" | tail -n1)
second=$("$tool" --second-run "$work/second" | tail -n1)
python3 - "$dl" "$det" "$second" <<'PY'
import json, statistics, sys
dl, det, second = (json.loads(a) for a in sys.argv[1:4])
def row(name, value, unit, target=None, cmp="<="):
    verdict = "" if target is None else f"  (target {cmp} {target} {unit}: {'met' if value <= target else 'MISSED'})"
    print(f"setup {name:<34} {value:10.1f} {unit}{verdict}")
plain, verified = statistics.median(dl["plain_ms"]), statistics.median(dl["verified_ms"])
row("plain download 200 MB (median)", plain, "ms")
row("verified download 200 MB (median)", verified, "ms")
row("hashing overhead", (verified / plain - 1) * 100, "%", 5)
row("peak memory above idle", dl["peak_above_idle_mb"], "MB", 16)
row("detection of eight tools", det["eight_ms"], "ms", 2000)
row(f"detection, one hung (limit {det['limit_ms']} ms)", det["hung_ms"], "ms", det["eight_ms"] + det["limit_ms"] + 500)
row("second run: bytes requested", second["requests"], "requests", 0)
row("second run: queue done", second["queue_ms"], "ms", 3000)
PY
