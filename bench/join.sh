#!/usr/bin/env bash
# Segment join and its audit against FFmpeg doing the same work. Run by hand:
#   bench/join.sh [RUNS]
# Makes a 100 s 1080p25 H.264 source (B-frames, 2 s GOPs) once under
# build/bench/, cuts it by stream copy at the key picture of frame 1250 into two
# video-only Matroska pieces, and prints the best wall times of RUNS (default 3)
# alternating runs:
#   1. join-mkv against ffmpeg's concat demuxer copying the same two pieces;
#   2. join-mkv + validate-join (2500 expected frames: packet count and the
#      decode window around the join point) against the same concat copy
#      followed by ffmpeg's single-threaded decode of the same window.
# Targets: both ratios at most 1.5. Also prints the peak resident memory of the
# join and of ffmpeg's concat copy: most of either is the program and FFmpeg's
# libraries, and the join's must not grow with the pieces.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

runs=${1:-3}
use_built_cli join-bench

frames=2500
join_point=1250
source_file="$build/join-bench-h264-100s.mkv"
make_h264_source "$source_file" 100 veryfast

first="$build/join-bench-first.mkv"
second="$build/join-bench-second.mkv"
if [ ! -s "$first" ] || [ ! -s "$second" ]; then
  ffmpeg -nostdin -v error -y -i "$source_file" -map 0:v -c copy -f segment -segment_frames $join_point \
    -reset_timestamps 1 "$build/join-bench-piece%d.mkv"
  mv "$build/join-bench-piece0.mkv" "$first"
  mv "$build/join-bench-piece1.mkv" "$second"
fi
list="$build/join-bench-concat.txt"
printf "file '%s'\nfile '%s'\n" "$(basename "$first")" "$(basename "$second")" >"$list"
window_start=$(awk -v f=$((join_point - 64)) 'BEGIN { printf "%.3f", f / 25 }')

out_ffmpeg="$build/join-bench-ffmpeg.mkv"
out_join="$build/join-bench-join.mkv"
cat "$first" "$second" >/dev/null  # both sides read from the page cache

best_concat= best_join= best_ffmpeg_audit= best_join_audit= join_rss=
for _ in $(seq "$runs"); do
  rm -f "$out_ffmpeg" "$out_join"
  start=$(now)
  rss=$( { /usr/bin/time -f %M ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -c copy "$out_ffmpeg"; } 2>&1 )
  concat=$(seconds_since "$start")
  concat_rss=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
  ffmpeg -nostdin -v error -threads 1 -ss "$window_start" -i "$out_ffmpeg" -frames:v 129 -f null -
  ffmpeg_audit=$(seconds_since "$start")

  start=$(now)
  rss=$( { /usr/bin/time -f %M "$cli" join-mkv --copied "$first" --replacement "$second" --output "$out_join" \
           --copied-first-frame 0 --replacement-first-frame $join_point >/dev/null; } 2>&1 )
  join=$(seconds_since "$start")
  report=$("$cli" validate-join --copied "$first" --replacement "$second" --output "$out_join" \
           --expected-frames $frames) || { echo "validate-join failed: $report" >&2; exit 1; }
  join_audit=$(seconds_since "$start")
  join_rss=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')

  if faster "$concat" "$best_concat"; then best_concat=$concat; fi
  if faster "$ffmpeg_audit" "$best_ffmpeg_audit"; then best_ffmpeg_audit=$ffmpeg_audit; fi
  if faster "$join" "$best_join"; then best_join=$join; fi
  if faster "$join_audit" "$best_join_audit"; then best_join_audit=$join_audit; fi
done
rm -f "$out_ffmpeg" "$out_join"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
piece_mib=$(awk -v b="$(stat -c %s "$second")" 'BEGIN { printf "%.1f", b / 1048576 }')
echo "$report" | grep -o '"decode_scope":"[a-z-]*"\|"decoded_frames":[0-9]*' | tr '\n' ' '
echo
printf 'join: ffmpeg concat copy %.2f s, join-mkv %.2f s, ratio %s\n' "$best_concat" "$best_join" \
  "$(ratio "$best_join" "$best_concat")"
printf 'join + audit: ffmpeg concat + window decode %.2f s, join-mkv + validate-join %.2f s, ratio %s\n' \
  "$best_ffmpeg_audit" "$best_join_audit" "$(ratio "$best_join_audit" "$best_ffmpeg_audit")"
printf 'join peak memory %s MiB, ffmpeg concat copy %s MiB (second piece %s MiB)\n' "$join_rss" "$concat_rss" "$piece_mib"
echo "target: both ratios <= 1.5"
