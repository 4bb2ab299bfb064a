#!/usr/bin/env bash
# Prints the container probe's figures with no engine answering: a missing
# socket, a stopped engine's socket and this machine's own places, each
# against the 300 ms target (a refused connection answers at once; the
# 3000 ms limit is for an engine that accepts and then hangs).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ORLINDE_BUILD_DIR:-build}
tool="$BUILD/bench/docker_figures"
[ -x "$tool" ] || { echo "docker: $tool not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$("$tool" 15 "$work")
python3 - "$out" <<'PY'
import json, statistics, sys
d = json.loads(sys.argv[1])
for name, key in (("no engine, missing socket", "missing_ms"), ("no engine, stopped socket", "stopped_ms"),
                  ("this machine's places", "machine_ms")):
    v = statistics.median(d[key])
    print(f"docker probe {name + ' (median)':<38} {v:8.2f} ms  (target <= 300 ms: {'met' if v <= 300 else 'MISSED'})")
PY
