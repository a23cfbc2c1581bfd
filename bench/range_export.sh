#!/usr/bin/env bash
# Frame-accurate range export (--export-range, both cuts on key frames, so a
# packet copy and its audit; then both cuts 12 frames past the key frames, so a
# smart render that re-encodes two boundary GOPs) against FFmpeg's stream copy
# of the same time window. Run by hand:
#   bench/range_export.sh [SECONDS] [MINUTES]
# Makes a SECONDS-second 1080p H.264 + AAC source (default 300, a key frame
# every 2 s) under build/bench/, warms the index caches with one untimed export,
# then prints the median and best wall times of RUNS (default 3) alternating
# runs of a 100 s export from 20 s on and `ffmpeg -ss 20 -t 100 -i SRC -map 0
# -c copy OUT.mkv`, the ratio of the medians (target at most 1.3, aim 1.0),
# both median peak RSS figures (the export's at most FFmpeg's), the median
# CPU seconds (user + system) of each and the load average. SMART=0 leaves out the smart-rendered range. With MINUTES (default
# 120; 0 skips it) the same for a 100-minute range of a MINUTES-minute source
# (LONG_RUNS, default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-300}
minutes=${2:-120}
use_built_worker
use_bench_caches range-export-appdata

start_seconds=20
rate=25

# compare SOURCE LENGTH RUNS [OFFSET]: exports LENGTH seconds from
# start_seconds on, both cuts moved OFFSET frames (default 0) past the key frames.
compare() {
  local source_file=$1 length=$2 runs=$3 offset=${4:-0}
  local out_ffmpeg="$build/range-bench-ffmpeg.mkv" out_export="$build/range-bench-export.mkv"
  local first=$((start_seconds * rate + offset)) end=$(((start_seconds + length) * rate + offset))
  local best_ffmpeg= best_export= status= start seconds rss line
  local ffmpeg_times=() export_times=() ffmpeg_peaks=() export_peaks=() ffmpeg_cpu=() export_cpu=()
  cat "$source_file" >/dev/null
  # Untimed: builds the index caches the export reads.
  "$worker" --export-range --input "$source_file" --output "$out_export" --first-frame "$first" \
    --end-frame "$end" >/dev/null || true
  for _ in $(seq "$runs"); do
    rm -f "$out_ffmpeg" "$out_export"
    start=$(now)
    rss=$( { /usr/bin/time -f '%M %U %S' ffmpeg -nostdin -v error -ss "$start_seconds" -t "$length" -i "$source_file" \
      -map 0 -c copy "$out_ffmpeg"; } 2>&1 )
    seconds=$(seconds_since "$start")
    ffmpeg_times+=("$seconds")
    ffmpeg_peaks+=("$(echo "$rss" | awk '{ print $1 / 1024 }')")
    ffmpeg_cpu+=("$(echo "$rss" | awk '{ print $2 + $3 }')")
    if faster "$seconds" "$best_ffmpeg"; then best_ffmpeg=$seconds; fi
    rm -f "$out_ffmpeg"

    start=$(now)
    line=$( { /usr/bin/time -o "$build/range-bench-rss" -f '%M %U %S' "$worker" --export-range --input "$source_file" \
      --output "$out_export" --first-frame "$first" --end-frame "$end"; } 2>/dev/null || true)
    seconds=$(seconds_since "$start")
    export_times+=("$seconds")
    export_peaks+=("$(awk '{ print $1 / 1024 }' "$build/range-bench-rss")")
    export_cpu+=("$(awk '{ print $2 + $3 }' "$build/range-bench-rss")")
    status=$( (echo "$line" | grep -o '"render_mode":"[a-z-]*"'; echo "$line" | grep -o '"validation":"[a-z-]*"') |
      paste -sd, - )
    [ -n "$status" ] || status=$(echo "$line" | head -c 200)
    if faster "$seconds" "$best_export"; then best_export=$seconds; fi
    rm -f "$out_export"
  done
  local median_ffmpeg median_export
  median_ffmpeg=$(median "${ffmpeg_times[@]}")
  median_export=$(median "${export_times[@]}")
  printf '%s, %s s range, cuts %s frames past key frames, %s runs: ffmpeg -ss -t copy median %.2f s (best %.2f, peak %.1f MiB, CPU %.2f s), export median %.2f s (best %.2f, %s, peak %.1f MiB, CPU %.2f s), ratio of medians %.3f, load %s\n' \
    "$(basename "$source_file")" "$length" "$offset" "$runs" "$median_ffmpeg" "$best_ffmpeg" \
    "$(median "${ffmpeg_peaks[@]}")" "$(median "${ffmpeg_cpu[@]}")" "$median_export" "$best_export" "$status" \
    "$(median "${export_peaks[@]}")" "$(median "${export_cpu[@]}")" \
    "$(awk -v a="$median_export" -v b="$median_ffmpeg" 'BEGIN { print a / b }')" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

short_source="$build/export-bench-1080p-${seconds}s.mkv"
make_h264_aac_source "$short_source" "$seconds"
compare "$short_source" 100 "${RUNS:-3}"
[ "${SMART:-1}" = 0 ] || compare "$short_source" 100 "${RUNS:-3}" 12

if [ "$minutes" -gt 0 ]; then
  long_source="$build/export-bench-1080p-${minutes}min.mkv"
  make_long_h264_aac_source "$long_source" "$minutes"
  compare "$long_source" 6000 "${LONG_RUNS:-1}"
fi
