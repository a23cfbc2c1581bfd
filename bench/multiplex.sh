#!/usr/bin/env bash
# Elementary-stream multiplex against FFmpeg doing the same copy. Run by hand:
#   bench/multiplex.sh [SECONDS]
# From one generated minute of 1080p25 H.264 without B-frames and 48 kHz
# stereo AAC (made once under build/bench/), builds sources of 10 minutes and
# of 2 hours (the minute joined with the concat demuxer, -c copy), or of
# SECONDS only when given, each split into V.h264 (Annex B) and A.aac (ADTS).
# For each length and for ".mp4" and ".ts" it prints the wall time and peak
# resident memory of
#   veltrane-worker --verify-output false --multiplex --inputs "V.h264|A.aac" --output OUT
#   (audit included; then again with the delivery line's SHA-256 of OUT)
#   ffmpeg -i V.h264 -i A.aac -map 0 -map 1 -c copy OUT
# and, for ".mp4", the same ffmpeg command with -movflags +faststart (what the
# multiplex writes). Targets: time and memory ratios at most 1.5, aim 1.0.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

use_built_worker

minute="$build/multiplex-bench-minute.mkv"
if [ ! -s "$minute" ]; then
  echo "making $minute (60 s of 1080p H.264 without B-frames + AAC)..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 60 -ac 2 \
    -c:v libx264 -preset ultrafast -bf 0 -g 50 -pix_fmt yuv420p -c:a aac -b:a 128k "$minute.part.mkv"
  mv "$minute.part.mkv" "$minute"
fi

# elementary_pair SECONDS: makes V.h264 and A.aac of SECONDS seconds, prints their folder.
elementary_pair() {
  local seconds=$1 folder="$build/multiplex-bench-$1s"
  mkdir -p "$folder"
  if [ ! -s "$folder/V.h264" ] || [ ! -s "$folder/A.aac" ]; then
    local list="$folder/concat.txt" minutes=$(( (seconds + 59) / 60 ))
    for _ in $(seq "$minutes"); do echo "file '$(realpath "$minute")'"; done >"$list"
    echo "making $folder ($seconds s)..." >&2
    ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -t "$seconds" -map 0:v -c copy \
      -bsf:v h264_mp4toannexb -f h264 "$folder/V.h264"
    ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -t "$seconds" -map 0:a -c copy -f adts "$folder/A.aac"
  fi
  echo "$folder"
}

# timed COMMAND...: runs COMMAND, prints "SECONDS PEAK_MIB".
timed() {
  local start rss
  start=$(now)
  rss=$( { /usr/bin/time -f %M "$@" >/dev/null; } 2>&1 | tail -1 )
  printf '%s %s\n' "$(seconds_since "$start")" "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

lengths=("${1:-600}")
[ $# -eq 0 ] && lengths=(600 7200)
for seconds in "${lengths[@]}"; do
  folder=$(elementary_pair "$seconds")
  cat "$folder/V.h264" "$folder/A.aac" >/dev/null  # every run reads from the page cache
  for extension in mp4 ts; do
    out_worker="$folder/worker.$extension" out_ffmpeg="$folder/ffmpeg.$extension"
    rm -f "$out_worker" "$out_ffmpeg"
    # Without the delivery line's SHA-256 of the output (a whole extra read
    # that FFmpeg does not do), then with it, as the editor runs it.
    read -r w_time w_rss < <(timed "$worker" --verify-output false --multiplex \
      --inputs "$folder/V.h264|$folder/A.aac" --output "$out_worker")
    read -r h_time h_rss < <(timed "$worker" --multiplex --inputs "$folder/V.h264|$folder/A.aac" --output "$out_worker")
    grep -q PASSED < <("$worker" --verify-output false --multiplex --inputs "$folder/V.h264|$folder/A.aac" \
      --output "$out_worker") || { echo "multiplex did not pass" >&2; exit 1; }
    read -r f_time f_rss < <(timed ffmpeg -nostdin -v error -y -i "$folder/V.h264" -i "$folder/A.aac" \
      -map 0 -map 1 -c copy "$out_ffmpeg")
    printf '%ss .%s: multiplex %.2f s %s MiB; ffmpeg -c copy %.2f s %s MiB; ratios time %s memory %s\n' \
      "$seconds" "$extension" "$w_time" "$w_rss" "$f_time" "$f_rss" "$(ratio "$w_time" "$f_time")" \
      "$(ratio "$w_rss" "$f_rss")"
    printf '%ss .%s: multiplex with the output digest %.2f s %s MiB; ratio time %s\n' "$seconds" "$extension" \
      "$h_time" "$h_rss" "$(ratio "$h_time" "$f_time")"
    if [ "$extension" = mp4 ]; then
      rm -f "$out_ffmpeg"
      read -r s_time s_rss < <(timed ffmpeg -nostdin -v error -y -i "$folder/V.h264" -i "$folder/A.aac" \
        -map 0 -map 1 -c copy -movflags +faststart "$out_ffmpeg")
      printf '%ss .mp4: ffmpeg -c copy -movflags +faststart %.2f s %s MiB; ratios time %s memory %s\n' \
        "$seconds" "$s_time" "$s_rss" "$(ratio "$w_time" "$s_time")" "$(ratio "$w_rss" "$s_rss")"
    fi
    rm -f "$out_worker" "$out_ffmpeg"
  done
done
echo "targets: time and memory ratios <= 1.5 (aim 1.0)"
