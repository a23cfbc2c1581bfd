#!/usr/bin/env bash
# Navigation time of one 1080p H.264 source in Matroska, MP4 and MPEG-TS, each
# against ffprobe's packet listing of the same file. Run by hand:
#   bench/navigation.sh [SECONDS]
# Makes the source (B-frames, 2 s GOPs, SECONDS seconds, default 600) once under
# build/bench/, remuxes it (stream copy) to MP4 and TS, and prints per container
# the time, the "index_selection" word, the metadata bytes read and the ratio
# navigation time / ffprobe time. Targets: at most 1.5; MP4 well below 1.
# A transport stream is never navigated from packet order (its packets cannot
# stand for frame order), so its navigation is a full decode. A second Matroska
# source at 23.976 fps (B-pyramid) checks that Matroska's 1 ms steps (41/42 ms)
# still take packet timing: target at most 1.0. Last, the transport stream's
# navigation against FFmpeg decoding its video (TS_RUNS alternating runs,
# default 5): target at most 1.1.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-600}
build_bench veltrane-navigation-bench

stem="$build/navigation-bench-1080p-${seconds}s"
make_h264_source "$stem.mkv" "$seconds" ultrafast
make_h264_source "$stem.23.976.mkv" "$seconds" ultrafast 24000/1001
for container in mp4 ts; do
  if [ ! -s "$stem.$container" ]; then
    ffmpeg -nostdin -v error -y -i "$stem.mkv" -c copy "$stem.part.$container"
    mv "$stem.part.$container" "$stem.$container"
  fi
done

for container in mkv mp4 ts 23.976.mkv; do
  source_file="$stem.$container"
  cat "$source_file" >/dev/null  # warm the page cache so that both runs read from memory
  ffprobe_seconds=$(ffprobe_packet_seconds "$source_file")
  mapfile -t result < <("$build/bench/veltrane-navigation-bench" "$source_file")
  printf '%-4s ffprobe %.3f s, navigation %.3f s (%s, %s metadata bytes), ratio %.3f\n' "$container" \
    "$ffprobe_seconds" "${result[0]}" "${result[1]}" "${result[2]}" \
    "$(awk -v a="${result[0]}" -v b="$ffprobe_seconds" 'BEGIN { print a / b }')"
done
echo "targets: ratio <= 1.5 (MP4 well below 1, 23.976 fps Matroska <= 1.0 and verified-packet-timing)"

# A transport stream is navigated by decoding it whole: against FFmpeg's own
# decode of its video, medians of alternating runs.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ts_runs=${TS_RUNS:-5}
navigation_times=()
ffmpeg_times=()
for _ in $(seq "$ts_runs"); do
  # Whole processes on both sides: start-up and probing count for both.
  start=$(now)
  "$build/bench/veltrane-navigation-bench" "$stem.ts" >/dev/null
  navigation_times+=("$(seconds_since "$start")")
  start=$(now)
  ffmpeg -nostdin -v error -i "$stem.ts" -map 0:v -f null -
  ffmpeg_times+=("$(seconds_since "$start")")
done
navigation=$(printf '%s\n' "${navigation_times[@]}" | median)
decode=$(printf '%s\n' "${ffmpeg_times[@]}" | median)
printf 'ts   navigation %.3f s against `ffmpeg -i SRC -map 0:v -f null -` %.3f s (medians of %d), ratio %.3f (target <= 1.1)\n' \
  "$navigation" "$decode" "$ts_runs" "$(awk -v a="$navigation" -v b="$decode" 'BEGIN { print a / b }')"
