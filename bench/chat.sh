#!/usr/bin/env bash
# Classic chat page figures in Chromium against the server host (a streamed
# 50 KB reply, a 2,000-message conversation). The renderer's own figures are
# printed by agents_bench.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-${ORLINDE_BUILD_DIR:-build}}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
[ -x "$BUILD/orlinde-server" ] || { echo "chat.sh: $BUILD/orlinde-server not built"; exit 1; }
[ -f ui/dist/index.html ] || { echo "chat.sh: ui/dist not built"; exit 1; }
cd e2e
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 E2E_SERVER="$BUILD/orlinde-server"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
npx playwright test --config bench.config.ts bench/chat-page.bench.ts 2>&1 | grep -E '^chat page|passed|failed|Error'
