#!/usr/bin/env bash
# Decoded frame index build time against a plain FFmpeg decode of the same file
# with the same thread count. Run by hand: bench/index_build.sh [SECONDS]
# Makes a 1080p H.264 source (B-frames, 2 s GOPs) of SECONDS seconds (default
# 180) once under build/bench/, builds the index with the indexer's own thread
# count (hardware threads clamped to 1..8), and prints the ratio
# index time / ffmpeg time, each the best of RUNS (default 3) alternating runs.
# The target is at most 1.1.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-180}
threads=$(nproc)
if [ "$threads" -gt 8 ]; then threads=8; fi
if [ "$threads" -lt 1 ]; then threads=1; fi

build_bench veltrane-index-bench

source_file="$build/index-bench-1080p-${seconds}s.mkv"
make_h264_source "$source_file" "$seconds" veryfast

# Warm the page cache so that both runs read from memory.
cat "$source_file" >/dev/null

# The machine may be shared: alternate the two runs and keep each one's best time.
runs=${RUNS:-3}
ffmpeg_seconds=
index_seconds=
for _ in $(seq "$runs"); do
  start=$(now)
  ffmpeg -nostdin -v error -threads "$threads" -i "$source_file" -map 0:v -f null -
  took=$(seconds_since "$start")
  ffmpeg_seconds=$(awk -v a="$took" -v b="${ffmpeg_seconds:-$took}" 'BEGIN { print (a < b) ? a : b }')

  mapfile -t result < <("$build/bench/veltrane-index-bench" "$source_file")
  frames=${result[1]}
  index_seconds=$(awk -v a="${result[0]}" -v b="${index_seconds:-${result[0]}}" 'BEGIN { print (a < b) ? a : b }')
done

printf 'source: %s (%s frames), threads: %s\n' "$source_file" "$frames" "$threads"
printf 'ffmpeg decode: %.3f s\nindex build:   %.3f s\n' "$ffmpeg_seconds" "$index_seconds"
printf 'ratio: %.3f (target <= 1.1)\n' "$(awk -v a="$index_seconds" -v b="$ffmpeg_seconds" 'BEGIN { print a / b }')"
