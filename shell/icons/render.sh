#!/usr/bin/env bash
# Renders the icon's PNG sizes from quorvane.svg (needs rsvg-convert, package librsvg2-bin);
# rerun after changing the picture and commit the results.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" quorvane.svg --output "quorvane-$size.png"
done
