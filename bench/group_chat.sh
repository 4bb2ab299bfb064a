#!/usr/bin/env bash
# Group chat page with a stored conversation of 10 and of 10,000 messages, in
# Chromium against the server host: first paint of "/chat" and the cost of
# one more message (needs the built server with the UI, and the browser
# tests' node modules for playwright-core).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ORLINDE_BUILD_DIR:-build}
case "$BUILD" in /*) ;; *) BUILD=$PWD/$BUILD ;; esac
[ -x "$BUILD/orlinde-server" ] || { echo "group_chat: $BUILD/orlinde-server is not built"; exit 1; }
[ -d e2e/node_modules/playwright-core ] || { echo "group_chat: e2e/node_modules missing (./x deps)"; exit 1; }
node bench/tools/group_chat_paint.mjs "$BUILD/orlinde-server" "$PWD/e2e"
