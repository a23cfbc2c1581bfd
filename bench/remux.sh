#!/usr/bin/env bash
# Container remux against FFmpeg doing the same copy. Run by hand:
#   bench/remux.sh [SECONDS]
# Sources: generated 1080p25 H.264 (B-frames) + 48 kHz AAC Matroska files of
# 10 minutes and of 2 hours (one minute joined by the concat demuxer), or of
# SECONDS only when given (made once under build/bench/). For each length and
# for ".mp4", ".mov", ".ts" and ".m2ts" it prints the wall time and peak
# resident memory of
#   veltrane-remux-bench SRC OUT          (remux_media_container, audit on)
#   ffmpeg -i SRC -map 0 -c copy OUT
# and, for MP4 and MOV, the same ffmpeg command with -movflags +faststart
# (what the remux writes), with the CPU time (user + system) of each; beside
# them the time of
#   veltrane-worker --remux-media --input SRC --output OUT
# (which also hashes the output for "output_sha256").
# Targets: time and memory ratios at most 1.5 (aim 1.0); for TS and M2TS the
# 2-hour peak memory within 10% of the 10-minute one.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

build_bench veltrane-remux-bench
use_built_worker
bench_program="$build/bench/veltrane-remux-bench"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# cpu_time_and_peak COMMAND...: "seconds cpu-seconds peak-KiB" of one run.
cpu_time_and_peak() {
  local report
  report=$(mktemp)
  /usr/bin/time -o "$report" -f '%e %U %S %M' "$@" >/dev/null 2>/dev/null || true
  tail -n 1 "$report" | awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }'
  rm -f "$report"
}

lengths=("${1:-600}")
[ $# -eq 0 ] && lengths=(600 7200)
for seconds in "${lengths[@]}"; do
  source_file="$build/remux-bench-${seconds}s.mkv"
  if [ "$seconds" -ge 600 ] && [ $((seconds % 60)) -eq 0 ]; then
    make_long_h264_aac_source "$source_file" $((seconds / 60))
  else
    make_h264_aac_source "$source_file" "$seconds"
  fi
  cat "$source_file" >/dev/null  # every run reads from the page cache
  for extension in mp4 mov ts m2ts; do
    out_remux="$build/remux-bench-out.$extension" out_ffmpeg="$build/remux-bench-ffmpeg.$extension"
    rm -f "$out_remux" "$out_ffmpeg"
    cpu_report=$(mktemp)
    mapfile -t remux_lines < <(/usr/bin/time -o "$cpu_report" -f '%U %S' "$bench_program" "$source_file" "$out_remux")
    r_time=${remux_lines[0]} r_rss=${remux_lines[2]}
    r_cpu=$(tail -n 1 "$cpu_report" | awk '{ printf "%.2f", $1 + $2 }')
    rm -f "$cpu_report"
    rm -f "$out_remux"
    read -r w_time _ < <(time_and_peak "$worker" --remux-media --input "$source_file" --output "$out_remux")
    rm -f "$out_remux"
    read -r f_time f_cpu f_kib < <(cpu_time_and_peak ffmpeg -nostdin -v error -y -i "$source_file" -map 0 -c copy \
      "$out_ffmpeg")
    f_rss=$(mib "$f_kib")
    printf '%ss .%s: remux %.2f s (CPU %.2f s) %s MiB; ffmpeg -c copy %.2f s (CPU %.2f s) %s MiB; ratios time %s CPU %s memory %s; worker --remux-media %.2f s\n' \
      "$seconds" "$extension" "$r_time" "$r_cpu" "$r_rss" "$f_time" "$f_cpu" "$f_rss" "$(ratio "$r_time" "$f_time")" \
      "$(ratio "$r_cpu" "$f_cpu")" "$(ratio "$r_rss" "$f_rss")" "$w_time"
    if [ "$extension" = mp4 ] || [ "$extension" = mov ]; then
      rm -f "$out_ffmpeg"
      read -r s_time s_cpu s_kib < <(cpu_time_and_peak ffmpeg -nostdin -v error -y -i "$source_file" -map 0 -c copy \
        -movflags +faststart "$out_ffmpeg")
      printf '%ss .%s: ffmpeg -c copy -movflags +faststart %.2f s (CPU %.2f s) %s MiB; ratios time %s CPU %s memory %s\n' \
        "$seconds" "$extension" "$s_time" "$s_cpu" "$(mib "$s_kib")" "$(ratio "$r_time" "$s_time")" \
        "$(ratio "$r_cpu" "$s_cpu")" "$(ratio "$r_rss" "$(mib "$s_kib")")"
    fi
    rm -f "$out_ffmpeg"
  done
done
echo "targets: time and memory ratios <= 1.5 (aim 1.0); TS/M2TS 2-hour memory within 10% of 10-minute"
