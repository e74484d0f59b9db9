#!/usr/bin/env bash
# The whole program in the test network (tests/netlab): builds and installs the lab build (its
# settings from lab-settings.json point at the lab's servers), then runs lab_e2e.py inside the
# client namespace under a private X server and session bus. Needs root (network namespaces).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${PELLIX_BUILD_DIR:-$root/build}
if [[ $(id -u) -ne 0 ]]; then
  echo "run-lab: the test network needs root (CI runs as root)" >&2
  exit 1
fi
export PELLIX_LAB_BUILD_DIR=${PELLIX_LAB_BUILD_DIR:-$build-lab}
# The suite grants membership itself and waits for the page's poll to pick it up.
unset LAB_NEW_MEMBER_DAYS
"$here/build-lab.sh" "$PELLIX_LAB_BUILD_DIR"
export PELLIX_LAB_PREFIX=$PELLIX_LAB_BUILD_DIR/install

xvfb_log=$(mktemp)
Xvfb -displayfd 4 -screen 0 1280x900x24 -nolisten tcp 4>"$xvfb_log.fd" 2>"$xvfb_log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f "$xvfb_log" "$xvfb_log.fd"' EXIT
for _ in $(seq 100); do [[ -s $xvfb_log.fd ]] && break; sleep 0.05; done
export DISPLAY=:$(head -n1 "$xvfb_log.fd")
export NO_AT_BRIDGE=1
dbus-run-session -- /usr/bin/python3 "$here/lab.py" run -- /usr/bin/python3 "${PELLIX_LAB_SCRIPT:-$here/lab_e2e.py}" "$@" 2>&1 |
  grep -v "^dbus-daemon\|SpiRegistry"
