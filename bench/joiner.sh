#!/usr/bin/env bash
# The direct join into Matroska of three MP4 pieces against FFmpeg's concat
# demuxer copying the same pieces. Run by hand:
#   bench/joiner.sh [SECONDS] [MINUTES]
# Makes a SECONDS-second 1080p H.264 (B-frames) + AAC source (default 600)
# once under build/bench/, cuts it by stream copy at keyframes into three MP4
# pieces, and prints for RUNS (default 3) alternating runs the median wall
# times of the join with validation on and off and of
# `ffmpeg -f concat -safe 0 -i LIST -map 0 -c copy OUT.mkv`, the ratios of the
# medians, CPU times and peak RSS figures and the load average. Then does the
# same for a MINUTES-minute source (default 120; 0 skips it) made by
# concatenating one generated minute (LONG_RUNS, default 1).
# Targets: wall-time ratio with validation at most 1.5 (aim 1.0); peak-RSS
# ratio to FFmpeg's at most 1.5; the long join's peak RSS within 10% of the
# short one's.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-600}
minutes=${2:-120}
build_bench veltrane-joiner-bench

# cut_pieces SOURCE SECONDS: three MP4 pieces of SOURCE (cut at the keyframes
# after each third), made once and kept; prints their paths.
cut_pieces() {
  local source_file=$1 total=$2 stem=${1%.*}
  if [ ! -s "$stem-piece2.mp4" ]; then
    echo "cutting $source_file into three MP4 pieces..." >&2
    ffmpeg -nostdin -v error -y -i "$source_file" -map 0 -c copy -f segment \
      -segment_time "$(awk -v t="$total" 'BEGIN { print t / 3 + 0.5 }')" -reset_timestamps 1 \
      -segment_format mp4 "$stem-piece%d.mp4"
  fi
  printf '%s\n' "$stem-piece0.mp4" "$stem-piece1.mp4" "$stem-piece2.mp4"
}

# join_run MODE OUTPUT PIECES...: "seconds cpu peak-MiB" of one join.
join_run() {
  local mode=$1 out=$2
  shift 2
  rm -f "$out"
  mapfile -t result < <("$build/bench/veltrane-joiner-bench" "$mode" "$out" "$@" 2>/dev/null)
  rm -f "$out"
  [ "${result[1]:-}" = '"PASSED"' ] || { echo "join failed ($mode)" >&2; exit 1; }
  echo "${result[0]} ${result[2]} ${result[3]}"
}

# compare SOURCE SECONDS RUNS
compare() {
  local source_file=$1 total=$2 runs=$3 list="$build/joiner-bench-list.txt"
  local out_ffmpeg="$build/joiner-bench-ffmpeg.mkv" out_join="$build/joiner-bench-join.mkv"
  mapfile -t pieces < <(cut_pieces "$source_file" "$total")
  for piece in "${pieces[@]}"; do echo "file '$(realpath "$piece")'"; done >"$list"
  cat "${pieces[@]}" >/dev/null  # warm the page cache so that every run reads from memory
  local ffmpeg_times=() checked_times=() plain_times=() ffmpeg_rss= checked_rss= plain_rss= checked_cpu= plain_cpu=
  local start line
  for _ in $(seq "$runs"); do
    rm -f "$out_ffmpeg"
    start=$(now)
    line=$( { /usr/bin/time -f '%U %S %M' ffmpeg -nostdin -v error -f concat -safe 0 -i "$list" -map 0 -c copy \
      "$out_ffmpeg"; } 2>&1 )
    ffmpeg_times+=("$(seconds_since "$start")")
    rm -f "$out_ffmpeg"
    ffmpeg_rss=$(awk -v k="${line##* }" 'BEGIN { print k / 1024 }')
    read -r s c r < <(join_run validate "$out_join" "${pieces[@]}")
    checked_times+=("$s"); checked_cpu=$c; checked_rss=$r
    read -r s c r < <(join_run plain "$out_join" "${pieces[@]}")
    plain_times+=("$s"); plain_cpu=$c; plain_rss=$r
  done
  local mf mc mp
  mf=$(median "${ffmpeg_times[@]}"); mc=$(median "${checked_times[@]}"); mp=$(median "${plain_times[@]}")
  printf '%s, %s runs: ffmpeg concat %.2f s (peak %.1f MiB); join validated %.2f s (cpu %.2f s, peak %s MiB), ratio %.3f; join unvalidated %.2f s (cpu %.2f s, peak %s MiB), ratio %.3f; peak-RSS ratio %.3f; load %s\n' \
    "$(basename "$source_file")" "$runs" "$mf" "$ffmpeg_rss" "$mc" "$checked_cpu" "$checked_rss" \
    "$(awk -v a="$mc" -v b="$mf" 'BEGIN { print a / b }')" "$mp" "$plain_cpu" "$plain_rss" \
    "$(awk -v a="$mp" -v b="$mf" 'BEGIN { print a / b }')" \
    "$(awk -v a="$checked_rss" -v b="$ffmpeg_rss" 'BEGIN { print a / b }')" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

short_source="$build/export-bench-1080p-${seconds}s.mkv"
make_h264_aac_source "$short_source" "$seconds"
compare "$short_source" "$seconds" "${RUNS:-3}"

if [ "$minutes" -gt 0 ]; then
  long_source="$build/export-bench-1080p-${minutes}min.mkv"
  make_long_h264_aac_source "$long_source" "$minutes"
  compare "$long_source" "$((minutes * 60))" "${LONG_RUNS:-1}"
fi
echo "targets: validated ratio <= 1.5 (aim 1.0); peak-RSS ratio <= 1.5; long peak RSS within 10% of the short one's"
