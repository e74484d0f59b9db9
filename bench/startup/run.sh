#!/usr/bin/env bash
# Startup benchmark, run by hand: Pellix against its floor (a bare GTK window with one
# WebKitWebView, bare_window.c) and against Chromium in app mode, all showing the same page.
#
#   bench/startup/run.sh [N]        N launches of each (default 5), alternating, median reported
#
# Measures, for each program, (1) the time from spawning the executable to the end of the page's
# load event (the page's own performance.timing.loadEventEnd, on the same wall clock as the spawn
# time) and (2) the PSS of the whole process tree (smaps_rollup, the process and all descendants)
# a few seconds after load. Both run under one private Xvfb, each launch with fresh data folders
# and its own session bus.
#
# How the load is seen: Pellix serves its page from the embedded table, so nothing can be added
# to it; it runs with load_mark.so preloaded (LD_PRELOAD, UI process only), which hooks the view's
# load and, after the load event, reads performance.timing from the page and writes it to a pipe.
# Chromium gets a copy of dist/ served from 127.0.0.1 whose index.html has one extra inline script
# that sends the same performance.timing values to /mark after the load event. measure.py's
# docstring has the details; README.md beside this file has the biases.
#
# Environment: PELLIX_BIN (default build/apps/desktop/native/pellix), PELLIX_DIST (default
# apps/desktop/dist), CHROMIUM (default chromium), BENCH_ARGS (extra measure.py options, e.g.
# "--settle 5 --json /tmp/startup.json").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
n=${1:-5}
bin=${PELLIX_BIN:-$root/build/apps/desktop/native/pellix}
dist=${PELLIX_DIST:-$root/apps/desktop/dist}
embed=$(dirname "$bin")/shell/config/pellix_embed

for tool in Xvfb dbus-daemon cc pkg-config "${CHROMIUM:-chromium}"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install xvfb dbus chromium gcc pkg-config)" >&2; exit 1; }
done
[[ -x $bin ]] || { echo "no executable at $bin: build it first (scripts/build)" >&2; exit 1; }
[[ -f $dist/index.html ]] || { echo "no page build in $dist" >&2; exit 1; }

work=$(mktemp -d /tmp/pellix-startup.XXXXXX)
xvfb=
cleanup() {
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -shared -fPIC -Wall -Wextra -Wl,--as-needed -o "$work/load_mark.so" "$here/load_mark.c" \
  $(pkg-config --cflags --libs webkit2gtk-4.1)
cc -O2 -Wall -Wextra -Wl,--as-needed -o "$work/bare_window" "$here/bare_window.c" \
  $(pkg-config --cflags --libs webkit2gtk-4.1)

Xvfb -displayfd 4 -screen 0 1280x900x24 -nolisten tcp 4>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")
export NO_AT_BRIDGE=1

# shellcheck disable=SC2086
/usr/bin/python3 "$here/measure.py" "$n" --pellix "$bin" --mark-lib "$work/load_mark.so" --bare "$work/bare_window" \
  --dist "$dist" --embed "$embed" --chromium "${CHROMIUM:-chromium}" ${BENCH_ARGS:-}
