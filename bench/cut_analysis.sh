#!/usr/bin/env bash
# Cut-point analysis of short ranges with no key picture inside, which the
# decoding method answers: its cost should not depend on where in the file the
# range lies. Run by hand:
#   bench/cut_analysis.sh [SECONDS] [FIRST_FRAMES]
# Makes a SECONDS-second 1080p25 H.264 + AAC source (default 300, a key picture
# every 50 frames) under build/bench/, then runs a smart-rendered
# --export-range of 27 frames from each of FIRST_FRAMES (default
# "13 3713 7413") and prints, for each, the best of RUNS (default 3) analysis
# times from the export's report ("analysis_ms") and its wall time, then the
# slowest analysis over the fastest (target at most 1.3).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-300}
firsts=${2:-"13 3713 7413"}
use_built_worker
use_bench_caches cut-analysis-appdata

source_file="$build/export-bench-1080p-${seconds}s.mkv"
make_h264_aac_source "$source_file" "$seconds"
out="$build/cut-analysis-bench.mkv"
cat "$source_file" >/dev/null
# Untimed: builds the index caches the export reads.
"$worker" --export-range --input "$source_file" --output "$out" --first-frame 13 --end-frame 40 >/dev/null || true

fastest= slowest=
for first in $firsts; do
  end=$((first + 27)) best_analysis= best_wall= mode=
  for _ in $(seq "${RUNS:-3}"); do
    rm -f "$out"
    start=$(now)
    line=$("$worker" --export-range --input "$source_file" --output "$out" --first-frame "$first" \
      --end-frame "$end" 2>/dev/null || true)
    wall=$(seconds_since "$start")
    analysis=$(echo "$line" | grep -o '"analysis_ms":[0-9]*' | head -1 | cut -d: -f2)
    mode=$(echo "$line" | grep -o '"boundary_analysis":"[a-z-]*"' | head -1)
    [ -n "$analysis" ] || { echo "frames $first-$end: no analysis time in: $(echo "$line" | head -c 300)"; exit 1; }
    if faster "$analysis" "$best_analysis"; then best_analysis=$analysis; fi
    if faster "$wall" "$best_wall"; then best_wall=$wall; fi
  done
  rm -f "$out"
  printf 'frames %s-%s: analysis %s ms (%s), export %.2f s\n' "$first" "$end" "$best_analysis" "$mode" "$best_wall"
  if faster "$best_analysis" "$fastest"; then fastest=$best_analysis; fi
  if [ -z "$slowest" ] || faster "$slowest" "$best_analysis"; then slowest=$best_analysis; fi
done
printf 'slowest over fastest analysis: %.3f (target at most 1.3)\n' \
  "$(awk -v a="$slowest" -v b="$fastest" 'BEGIN { print (b > 0 ? a / b : a) }')"
