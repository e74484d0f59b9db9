#!/usr/bin/env bash
# Regenerates every raster icon from the two SVG sources. The outputs are committed; run this by
# hand after editing an SVG. Needs rsvg-convert (librsvg2-bin) and node. The result depends only
# on the SVGs and the rsvg-convert version: no timestamps or tool names are written.
#
#   public/frog-icon.png            128 px, the page's favicon
#   icons/app-icon-{16..256}.png    the executable's window icon, six 32-bit images
#   icons/32x32.png, 128x128.png, 128x128@2x.png, icon.ico, icon.icns   the installer's icon list
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
public="$here/../public"
src="$here/app-icon.svg"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

render() { # size svg out
  rsvg-convert --width "$1" --height "$1" --format png --output "$3" "$2"
}

for size in 16 24 32 48 64 128 256 512; do
  render "$size" "$src" "$tmp/$size.png"
done

for size in 16 24 32 48 64 256; do
  cp "$tmp/$size.png" "$here/app-icon-$size.png"
done
cp "$tmp/32.png" "$here/32x32.png"
cp "$tmp/128.png" "$here/128x128.png"
cp "$tmp/256.png" "$here/128x128@2x.png"
cp "$tmp/128.png" "$public/frog-icon.png"

node "$here/pack-icons.mjs" ico "$here/icon.ico" \
  16="$tmp/16.png" 24="$tmp/24.png" 32="$tmp/32.png" \
  48="$tmp/48.png" 64="$tmp/64.png" 256="$tmp/256.png"
node "$here/pack-icons.mjs" icns "$here/icon.icns" \
  icp4="$tmp/16.png" icp5="$tmp/32.png" ic11="$tmp/32.png" ic12="$tmp/64.png" \
  ic07="$tmp/128.png" ic13="$tmp/256.png" ic08="$tmp/256.png" \
  ic14="$tmp/512.png" ic09="$tmp/512.png"
