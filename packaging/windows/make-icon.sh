#!/usr/bin/env bash
# Makes korvex_gui.ico (16 to 256 pixels) from the program's SVG icon with
# ImageMagick (Debian package imagemagick). The .ico is committed: the build
# needs no image tools. Run it again when the SVG changes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
svg="$here/../org.korvex.korvex_gui.svg"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# ImageMagick's own SVG renderer smooths edges poorly at small sizes: the
# drawing is rendered large once (the SVG is 128 units wide, 1024 pixels
# here) and each size is scaled down from it.
# It also strokes every shape in black unless told that the drawing has no
# strokes, which SVG's default is.
sed 's/<svg /<svg stroke="none" /' "$svg" >"$work/icon.svg"
convert -background none -density 768 "$work/icon.svg" "PNG32:$work/large.png"
sizes=(16 20 24 32 40 48 64 128 256)
frames=()
for size in "${sizes[@]}"; do
  convert "$work/large.png" -filter Lanczos -resize "${size}x${size}" \
    -gravity center -background none -extent "${size}x${size}" "PNG32:$work/$size.png"
  frames+=("$work/$size.png")
done
convert "${frames[@]}" "$here/korvex_gui.ico"
