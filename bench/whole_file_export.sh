#!/usr/bin/env bash
# Whole-file export (copy and audit) of a 1080p H.264 + AAC source against
# FFmpeg's own stream copy of the same file. Run by hand:
#   bench/whole_file_export.sh [SECONDS] [MINUTES]
# Makes a SECONDS-second source (default 600) once under build/bench/ and
# prints the median and best wall times of RUNS (default 3) alternating runs,
# the ratio of the medians export / `ffmpeg -i SRC -map 0 -c copy OUT.mkv`
# (target at most 1.3), both peak RSS figures and the load average. Then makes a
# MINUTES-minute source (default 120; 0 skips it) by concatenating one
# generated minute (-f concat ... -c copy) and prints the same for it (LONG_RUNS,
# default 1; a source this size no longer fits the page cache): the
# export's peak RSS must stay under 200 MB and no higher than for the short
# source. Then, on the short source (SKIP_MP4=1 skips it), `--export` to
# ".mp4" against `ffmpeg -i SRC -map 0 -c copy OUT.mp4`, with the ratios of the
# Matroska export and the remux it is made of.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-600}
minutes=${2:-120}
build_bench veltrane-whole-file-export-bench

# compare SOURCE RUNS: alternates the two runs RUNS times (the machine may be shared)
# and prints one line with each one's best time, the ratio and the peak RSS figures.
compare() {
  local source_file=$1 runs=$2 out_ffmpeg="$build/export-bench-ffmpeg.mkv" out_export="$build/export-bench-export.mkv"
  cat "$source_file" >/dev/null  # warm the page cache so that both runs read from memory
  local best_ffmpeg= best_export= ffmpeg_rss= export_rss= status= start seconds rss
  local ffmpeg_times=() export_times=()
  for _ in $(seq "$runs"); do
    rm -f "$out_ffmpeg" "$out_export"
    start=$(now)
    rss=$( { /usr/bin/time -f %M ffmpeg -nostdin -v error -i "$source_file" -map 0 -c copy "$out_ffmpeg"; } 2>&1 )
    seconds=$(seconds_since "$start")
    ffmpeg_times+=("$seconds")
    rm -f "$out_ffmpeg"
    ffmpeg_rss=$(awk -v k="$rss" 'BEGIN { print k / 1024 }')
    if faster "$seconds" "$best_ffmpeg"; then best_ffmpeg=$seconds; fi
    mapfile -t result < <("$build/bench/veltrane-whole-file-export-bench" "$source_file" "$out_export" 2>/dev/null)
    rm -f "$out_export"
    status=${result[1]}
    export_rss=${result[2]}
    export_times+=("${result[0]}")
    if faster "${result[0]}" "$best_export"; then best_export=${result[0]}; fi
  done
  local median_ffmpeg median_export
  median_ffmpeg=$(median "${ffmpeg_times[@]}")
  median_export=$(median "${export_times[@]}")
  printf '%s, %s runs: ffmpeg copy median %.2f s (best %.2f, peak %.1f MiB), export median %.2f s (best %.2f, %s, peak %s MiB), ratio of medians %.3f, load %s\n' \
    "$(basename "$source_file")" "$runs" "$median_ffmpeg" "$best_ffmpeg" "$ffmpeg_rss" "$median_export" "$best_export" \
    "$status" "$export_rss" "$(awk -v a="$median_export" -v b="$median_ffmpeg" 'BEGIN { print a / b }')" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

short_source="$build/export-bench-1080p-${seconds}s.mkv"
make_h264_aac_source "$short_source" "$seconds"
compare "$short_source" "${RUNS:-3}"

if [ "$minutes" -gt 0 ]; then
  long_source="$build/export-bench-1080p-${minutes}min.mkv"
  make_long_h264_aac_source "$long_source" "$minutes"
  compare "$long_source" "${LONG_RUNS:-1}"
fi
# --export to ".mp4" (the Matroska export into a stage, then the remux) on the
# short source against `ffmpeg -i SRC -map 0 -c copy OUT.mp4`, beside the two
# steps' own ratios: the export's must not exceed their sum by more than 0.2.
if [ "${SKIP_MP4:-0}" != 1 ]; then
  use_built_worker
  # mp4_ratio COMMAND...: "wall-ratio wall ffmpeg-wall cpu-ratio" of COMMAND against
  # ffmpeg's copy into .mp4 (the CPU ratio tells a loaded machine's noise apart).
  mp4_ratio() {
    local out="$build/export-bench-mp4.mp4" mine theirs
    rm -f "$out"
    mine=$(measure "$@"); rm -f "$out"
    theirs=$(measure ffmpeg -nostdin -v error -i "$short_source" -map 0 -c copy "$out")
    rm -f "$out"
    awk -v a="$mine" -v b="$theirs" 'BEGIN { split(a, m, " "); split(b, t, " ")
      printf "%.2f %.2f %.2f %.2f\n", m[1] / t[1], m[1], t[1], m[2] / t[2] }'
  }
  mkv_out="$build/export-bench-export.mkv"
  rm -f "$mkv_out"
  start=$(now); "$build/bench/veltrane-whole-file-export-bench" "$short_source" "$mkv_out" >/dev/null 2>&1 || true
  export_seconds=$(seconds_since "$start"); rm -f "$mkv_out"
  start=$(now); ffmpeg -nostdin -v error -i "$short_source" -map 0 -c copy "$mkv_out"
  mkv_ratio=$(awk -v a="$export_seconds" -v b="$(seconds_since "$start")" 'BEGIN { printf "%.2f", a / b }'); rm -f "$mkv_out"
  read -r remux_ratio _ _ remux_cpu < <(mp4_ratio "$worker" --verify-output false --remux-media --input "$short_source" \
    --output "$build/export-bench-mp4.mp4")
  read -r export_ratio mine theirs export_cpu < <(mp4_ratio "$worker" --verify-output false --export --input "$short_source" \
    --output "$build/export-bench-mp4.mp4")
  printf '%s --export to .mp4: %.2f s against ffmpeg -c copy OUT.mp4 %.2f s, ratio %s (cpu %s); Matroska export ratio %s + remux ratio %s (cpu %s) = %s (limit + 0.2)\n' \
    "$(basename "$short_source")" "$mine" "$theirs" "$export_ratio" "$export_cpu" "$mkv_ratio" "$remux_ratio" \
    "$remux_cpu" "$(awk -v a="$mkv_ratio" -v b="$remux_ratio" 'BEGIN { printf "%.2f", a + b }')"
fi
echo "targets: ratio <= 1.3; export peak RSS < 200 MB and no higher for the long source"
