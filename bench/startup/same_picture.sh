#!/usr/bin/env bash
# Whether the start-up switches change what the window shows, run by hand:
#
#   bench/startup/same_picture.sh [OUT_DIR]
#
# Launches the built program twice under a private Xvfb, each with fresh data folders and an
# account service address nobody answers (so both show the same state): once as it starts, once
# with the GPU-avoiding switches turned back off through the environment (the user's values win:
# GDK_GL empty, WEBKIT_DISABLE_DMABUF_RENDERER=0, no render device file). Saves both window
# pictures (with.png, without.png) and prints ImageMagick's count of differing pixels (0: the same
# picture).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${PELLIX_BIN:-$root/build/apps/desktop/native/pellix}
out=${1:-$(mktemp -d /tmp/pellix-picture.XXXXXX)}
mkdir -p "$out"
[[ -x $bin ]] || { echo "no executable at $bin: build it first (scripts/build)" >&2; exit 1; }

shot() {
  local file=$1; shift
  local home fd_file xvfb
  home=$(mktemp -d)
  fd_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$fd_file" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 100); do [[ -s $fd_file ]] && break; sleep 0.05; done
  env DISPLAY=":$(head -n1 "$fd_file")" HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" NO_AT_BRIDGE=1 KELO_API_BASE_URL=http://127.0.0.1:9 "$@" \
    dbus-run-session -- bash -c '
      "$1" & app=$!
      for _ in $(seq 100); do xwininfo -root -children 2>/dev/null | grep -q "\"Pellix\"" && break; sleep 0.1; done
      sleep 6
      import -window root -crop 380x690+0+0 "$2"
      kill $app; wait $app || true
    ' _ "$bin" "$file" >/dev/null 2>&1
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$home" "$fd_file"
}

shot "$out/with.png"
shot "$out/without.png" GDK_GL= WEBKIT_DISABLE_DMABUF_RENDERER=0 WEBKIT_WEB_RENDER_DEVICE_FILE=
echo "pictures in $out; differing pixels: $(compare -metric AE "$out/with.png" "$out/without.png" /dev/null 2>&1 || true)"
