#!/usr/bin/env bash
# Peak resident memory of --export-videoredo-project on a generated native
# project of about MB megabytes (default 10) over a 50-frame clip: the
# project's chapter list and segment list are padded with valid entries until
# the text has the size asked for. Run by hand:
#   bench/videoredo_export_memory.sh [MB]
# Prints the project size, the peak resident set (/usr/bin/time) and their
# ratio. Target: at most a few times the project size.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

megabytes=${1:-10}
use_worker_or_build
use_bench_caches videoredo-export-cache

folder="$build/videoredo-export-memory"
mkdir -p "$folder"
clip="$folder/clip.mkv"
if [ ! -s "$clip" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=64x64:rate=25" -frames:v 50 -c:v libx264 \
    -pix_fmt yuv420p "$clip.part.mkv"
  mv "$clip.part.mkv" "$clip"
fi
project="$folder/big-${megabytes}mb.vproj"
"$worker" --save-edit-project --input "$clip" --project "$folder/small.vproj" --frame-count 50 \
  --cuts 10:20 --journal "$folder/small.journal" --chapters 5 >/dev/null
python3 - "$folder/small.vproj" "$project" "$megabytes" <<'PY'
import re, sys
small, big, megabytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = open(small).read().rstrip("\n")
segment = re.search(r'"segments":\[(\{[^]]*?\})', text).group(1)
half = megabytes * 1_000_000 // 2
markers = ",".join(str(i % 50) for i in range(half // 3))
segments = ",".join([segment] * (half // (len(segment) + 1)))
text = re.sub(r'"chapter_markers":\[[^]]*\]', '"chapter_markers":[' + markers + ']', text)
text = re.sub(r'"segments":\[[^]]*\]', '"segments":[' + segments + ']', text, count=1)
open(big, "w").write(text + "\n")
PY
size=$(stat -c %s "$project")
peak_kb=$( { /usr/bin/time -f '%M' "$worker" --export-videoredo-project --project "$project" \
  --output "$folder/out.Vprj" >/dev/null; } 2>&1 | tail -1)
printf 'project %d bytes, peak RSS %d kB, ratio %.1f\n' "$size" "$peak_kb" \
  "$(awk -v a="$peak_kb" -v b="$size" 'BEGIN { print a * 1000 / b }')"
