#!/usr/bin/env bash
# Renders kestrola.mvg into the PNG sizes that the build embeds. Run after editing the
# drawing; the PNGs are kept in the repository so that building needs no ImageMagick.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
magick=/usr/bin/convert-im6.q16
[ -x "$magick" ] || magick=/usr/bin/convert
big="$(mktemp --suffix=.png)"
trap 'rm -f "$big"' EXIT
# Drawn four times larger, then reduced: small sizes come out smooth.
"$magick" -size 512x512 xc:none -draw "scale 4,4 $(grep -v '^#' "$here/kestrola.mvg" | tr '\n' ' ')" "$big"
for size in 16 32 48 64 128; do
  "$magick" "$big" -resize "${size}x${size}" -strip "PNG32:$here/kestrola-$size.png"
done
