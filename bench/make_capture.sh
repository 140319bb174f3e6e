#!/usr/bin/env bash
# A long capture: the bundled site capture (four rounds, a damaged frame, a
# frame for another address, alarm raises and clears) over and over.
#   bench/make_capture.sh OUT [MB] [SOURCE]     (MiB, default 100)
set -euo pipefail
out=$1
mb=${2:-100}
src=${3:-$(dirname "$0")/../examples/captures/site.cap}
want=$((mb * 1024 * 1024))
size=$(stat -c %s "$src")
copies=$((want / size))
tmp=$out.part
cp "$src" "$tmp"
have=1
# Doubling, then the rest: a few cat runs, not one per copy.
while ((have * 2 <= copies)); do
  cat "$tmp" "$tmp" >"$tmp.2" && mv "$tmp.2" "$tmp"
  have=$((have * 2))
done
if ((have < copies)); then head -c $(((copies - have) * size)) "$tmp" >>"$tmp"; fi
mv "$tmp" "$out"
