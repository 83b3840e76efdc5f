#!/usr/bin/env bash
# Draws the window's images and the program icon with ImageMagick. The output is committed;
# run this only to change the artwork:  res/make-images.sh
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/images
mkdir -p "$out"
# No time stamps or other metadata, so a rerun gives the same bytes.
png() { convert "$1" -strip -define png:exclude-chunks=date,time,tIME "$2"; }
im() { convert "$@"; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# 130: background, 391 x 170, opaque; a darker title band of 25 pixels.
im -size 391x170 gradient:'#2b2f36-#15171b' \
  \( -size 391x25 xc:'#101215' \) -geometry +0+0 -composite \
  -fill '#3a3f48' -draw 'line 0,25 390,25' "$tmp/bg.png"
png "$tmp/bg.png" PNG32:"$out/bg.png"

# 131: logo, 89 x 75: a ring and a stylised Z over a transparent ground.
im -size 89x75 xc:none \
  -fill none -stroke '#e8a33c' -strokewidth 5 -draw 'circle 44,37 44,6' \
  -stroke none -fill '#f4c36a' -draw 'polygon 27,22 62,22 62,29 38,48 62,48 62,55 27,55 27,48 51,29 27,29' \
  "$tmp/logo.png"
png "$tmp/logo.png" PNG32:"$out/logo.png"

# 132: glow, 297 x 88, translucent: a soft warm light from the top left corner.
im -size 297x88 -define gradient:center=0,0 -define gradient:radii=297,88 \
  radial-gradient:'rgba(255,190,110,0.55)-rgba(255,190,110,0)' "$tmp/glow.png"
png "$tmp/glow.png" PNG32:"$out/glow.png"

# 133: Cancel button, 168 x 128: normal, hover, pressed, disabled, top to bottom.
frame() { # fill border name
  im -size 168x32 xc:none -fill "$1" -stroke "$2" -strokewidth 2 \
    -draw 'roundrectangle 1,1 166,30 6,6' "$tmp/$3.png"
}
frame '#30343b' '#5a606b' b0
frame '#3b4049' '#8a909b' b1
frame '#22252a' '#e8a33c' b2
frame '#2a2c30' '#3c3f44' b3
im "$tmp/b0.png" "$tmp/b1.png" "$tmp/b2.png" "$tmp/b3.png" -append "$tmp/button.png"
png "$tmp/button.png" PNG32:"$out/button.png"

# 134 and 135: progress frame and fill, 285 x 24; the bar is the middle 10 rows, so a
# status line just above it keeps clear of the visible bar.
im -size 285x24 xc:none -fill '#0c0d10' -stroke '#454a53' -strokewidth 1 \
  -draw 'roundrectangle 0,7 284,16 4,4' "$tmp/pframe.png"
png "$tmp/pframe.png" PNG32:"$out/progress_frame.png"
im -size 285x24 xc:none \( -size 283x8 gradient:'#f6c56e-#d9851f' \) -geometry +1+8 -composite \
  "$tmp/pfill.png"
png "$tmp/pfill.png" PNG32:"$out/progress_fill.png"

# 128: program icon, 16 to 128 pixels, 32 bits each.
for s in 16 32 48 64 128; do
  im "$out/logo.png" -background none -gravity center -extent 89x89 -resize "${s}x${s}" \
    PNG32:"$tmp/icon$s.png"
done
im "$tmp/icon16.png" "$tmp/icon32.png" "$tmp/icon48.png" "$tmp/icon64.png" "$tmp/icon128.png" \
  -define icon:format=bmp "$out/OrvoSetup.ico"
