#!/usr/bin/env bash
# Browser tests: the server host driven in Debian's Chromium.
#   e2e/run.sh           against $ORLINDE_BUILD_DIR/orlinde-server (default build/)
#   e2e/run.sh --stub    against a small stand-in host (UI work without a C++ build)
# Extra arguments go to `playwright test`. Ends with "e2e: N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(cd .. && pwd)
BUILD=${ORLINDE_BUILD_DIR:-build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac

if [ "${1:-}" = "--stub" ]; then
  shift
  export E2E_SERVER="node $ROOT/e2e/support/stub-server.mjs"
else
  [ -x "$BUILD/orlinde-server" ] || { echo "e2e: $BUILD/orlinde-server not built"; exit 1; }
  export E2E_SERVER="$BUILD/orlinde-server"
fi
[ -f "$ROOT/ui/dist/index.html" ] || { echo "e2e: ui/dist not built"; exit 1; }

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.installed ]; then
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules/.installed
fi

OUT=$ROOT/build-e2e
mkdir -p "$OUT"
export E2E_REPORT=$OUT/report.json E2E_OUTPUT_DIR=$OUT/test-results
rm -f "$E2E_REPORT"
status=0
npx playwright test "$@" || status=$?

if [ -f "$E2E_REPORT" ]; then
  node -e '
    const s = require(process.argv[1]).stats ?? {};
    if (s.flaky) console.log(`e2e: ${s.flaky} test(s) passed only on retry`);
    console.log(`e2e: ${(s.expected ?? 0) + (s.flaky ?? 0)} passed, ${s.unexpected ?? 0} failed, ${s.skipped ?? 0} skipped`);
  ' "$E2E_REPORT"
else
  echo "e2e: 0 passed, 1 failed"
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
