#!/usr/bin/env bash
# Whole-program tests of the shell under a private X server and session bus.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${PELLIX_BUILD_DIR:-$here/../../build}
export PELLIX_BIN=$build/apps/desktop/native/pellix
export PELLIX_SEND_DELETE=$build/tests/e2e/send_delete
export PELLIX_ACCOUNT_SERVICE=$build/tools/account-service/dist/main.js

xvfb_log=$(mktemp)
Xvfb -displayfd 4 -screen 0 1280x900x24 -nolisten tcp 4>"$xvfb_log.fd" 2>"$xvfb_log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f "$xvfb_log" "$xvfb_log.fd"' EXIT
for _ in $(seq 100); do [[ -s $xvfb_log.fd ]] && break; sleep 0.05; done
export DISPLAY=:$(head -n1 "$xvfb_log.fd")
export NO_AT_BRIDGE=1
dbus-run-session -- /usr/bin/python3 "$here/shell_e2e.py" 2>&1 | grep -v "^dbus-daemon\|SpiRegistry"
