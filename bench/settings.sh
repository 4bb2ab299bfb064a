#!/usr/bin/env bash
# Settings page figures in Chromium against the server host, with a generated
# vault of 20,000 notes (KNOWLEDGE_NOTES to change) being rebuilt.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-${ORLINDE_BUILD_DIR:-build}}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
NOTES=${KNOWLEDGE_NOTES:-20000}
[ -x "$BUILD/orlinde-server" ] || { echo "settings.sh: $BUILD/orlinde-server not built"; exit 1; }
[ -x "$BUILD/bench/gen_vault" ] || { echo "settings.sh: $BUILD/bench/gen_vault not built"; exit 1; }
[ -f ui/dist/index.html ] || { echo "settings.sh: ui/dist not built"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$BUILD/bench/gen_vault" --out "$work/vault" --notes "$NOTES" 2>/dev/null
cd e2e
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 E2E_SERVER="$BUILD/orlinde-server" SETTINGS_BENCH_VAULT="$work/vault"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
npx playwright test --config bench.config.ts bench/settings-page.bench.ts 2>&1 | grep -E '^settings page|passed|failed|Error'
