#!/usr/bin/env bash
# Onboarding figure in Chromium against the server host: first paint of the
# welcome step to the office with every tool already installed, the flow's
# pauses included (target <= 5 s, median of ONBOARDING_BENCH_RUNS runs, 3 by default).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-${ORLINDE_BUILD_DIR:-build}}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
[ -x "$BUILD/orlinde-server" ] || { echo "onboarding.sh: $BUILD/orlinde-server not built"; exit 1; }
[ -f ui/dist/index.html ] || { echo "onboarding.sh: ui/dist not built"; exit 1; }
cd e2e
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 E2E_SERVER="$BUILD/orlinde-server"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
npx playwright test --config bench.config.ts bench/onboarding.bench.ts 2>&1 | grep -E '^onboarding (first paint|step)|passed|failed|Error'
