#!/usr/bin/env bash
# Office page first paint with 100 custom agents, in Chromium against the
# server host (needs the built server with the UI, and the browser tests'
# node modules for playwright-core).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ORLINDE_BUILD_DIR:-build}
case "$BUILD" in /*) ;; *) BUILD=$PWD/$BUILD ;; esac
[ -x "$BUILD/orlinde-server" ] || { echo "office: $BUILD/orlinde-server is not built"; exit 1; }
[ -d e2e/node_modules/playwright-core ] || { echo "office: e2e/node_modules missing (./x deps)"; exit 1; }
node bench/tools/office_paint.mjs "$BUILD/orlinde-server" "$PWD/e2e"
