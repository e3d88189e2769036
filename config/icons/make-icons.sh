#!/usr/bin/env bash
# Draws the application's icon and writes every size the configuration names.
# Needs ImageMagick 6 and python3; run it here after changing the artwork.
set -euo pipefail
cd "$(dirname "$0")"
# No time stamps in the files, so drawing again gives the same bytes.
im() { /usr/bin/convert "$@"; }
nostamp=(-define png:exclude-chunks=date,time)

im -size 512x512 xc:none \
  -fill '#2B7BB4' -draw 'roundrectangle 32,32 479,479 96,96' \
  -fill '#F2F8FC' -draw 'polygon 256,104 400,264 312,264 312,408 200,408 200,264 112,264' \
  -fill '#6AB8EE' -draw 'rectangle 136,424 376,448' \
  "${nostamp[@]}" PNG32:icon.png
im icon.png -resize 32x32 "${nostamp[@]}" PNG32:32x32.png
im icon.png -resize 128x128 "${nostamp[@]}" PNG32:128x128.png
im icon.png -resize 256x256 "${nostamp[@]}" PNG32:128x128@2x.png
im icon.png -define icon:auto-resize=256,128,64,48,32,16 icon.ico
# The default window icon: 32 x 32 pixels, 4 bytes each (red, green, blue, alpha).
im 32x32.png -depth 8 rgba:32x32.rgba

# An Apple icon file is a list of tagged PNG images behind a short header.
python3 - <<'PY'
import struct
entries = [(b"ic07", "128x128.png"), (b"ic08", "128x128@2x.png"), (b"ic09", "icon.png")]
body = b"".join(tag + struct.pack(">I", 8 + len(data)) + data
                for tag, data in ((t, open(f, "rb").read()) for t, f in entries))
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
PY
