#!/usr/bin/env bash
# The picture-size scan against ffprobe listing every decoded picture's size.
# Run by hand:
#   bench/dimension_scan.sh [MINUTES...]
# Makes (once, under build/bench/) 1080p H.264 transport streams of MINUTES
# minutes each (default 10 and 60) whose picture size changes every minute
# (1920x1080, then 1440x1080, and so on; 25 fps, x264 ultrafast, 2 s GOPs),
# then prints for `veltrane-worker --raz-dimensions --sample-seconds 1` against
# `ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv SRC`
# on the same file in the same run (ffprobe decodes single-threaded): the
# ratio of wall times (target at most 1.0, aim 0.8) and of CPU times (user +
# system; on a loaded machine the steadier figure, and the worker's decoder
# threads spend more of it than one thread would), and the peak RSS of both
# (target: the worker's at most twice ffprobe's; the longest run's within 10%
# of the first's).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

if [ $# -eq 0 ]; then set -- 10 60; fi
use_built_worker
mkdir -p "$build"

# make_minute FILE WIDTH: one minute of testsrc2 at WIDTHx1080 as a transport
# stream, its parameter sets repeated at every key picture (so a joined file
# decodes across every change of size), made once and kept.
make_minute() {
  local file=$1 width=$2
  if [ ! -s "$file" ]; then
    echo "making $file (60 s of ${width}x1080 H.264)..." >&2
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=${width}x1080:rate=25" -t 60 -c:v libx264 \
      -preset ultrafast -g 50 -pix_fmt yuv420p -x264-params repeat-headers=1 -f mpegts "$file.part"
    mv "$file.part" "$file"
  fi
}

# make_recording FILE MINUTES: the two minutes in turn, joined by the concat
# demuxer (-c copy) with their timestamps going on, made once and kept.
make_recording() {
  local file=$1 minutes=$2 list="$build/dimension-scan-concat.txt" i
  if [ ! -s "$file" ]; then
    echo "making $file ($minutes minutes, a size change every minute)..." >&2
    for i in $(seq "$minutes"); do
      if [ $((i % 2)) = 1 ]; then echo "file 'dimension-scan-1920.ts'"; else echo "file 'dimension-scan-1440.ts'"; fi
    done >"$list"
    ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -map 0 -c copy -f mpegts "$file.part"
    mv "$file.part" "$file"
  fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

make_minute "$build/dimension-scan-1920.ts" 1920
make_minute "$build/dimension-scan-1440.ts" 1440

first_peak=""
for minutes in "$@"; do
  file="$build/dimension-scan-${minutes}min.ts"
  make_recording "$file" "$minutes"
  cat "$file" >/dev/null
  read -r our_wall our_cpu our_peak <<<"$(measure "$worker" --raz-dimensions --input "$file" --sample-seconds 1)"
  read -r their_wall their_cpu their_peak <<<"$(measure ffprobe -v error -select_streams v:0 -show_entries \
    frame=width,height -of csv "$file")"
  printf -- '--raz-dimensions (%s min): wall %.2f s / ffprobe %.2f s = %s (target at most 1.0, aim 0.8),' \
    "$minutes" "$our_wall" "$their_wall" "$(ratio "$our_wall" "$their_wall")"
  printf ' CPU %.2f s / %.2f s = %s\n' "$our_cpu" "$their_cpu" "$(ratio "$our_cpu" "$their_cpu")"
  printf '  peak RSS worker %s MiB, ffprobe %s MiB = %s (target at most 2)' "$(mib "$our_peak")" \
    "$(mib "$their_peak")" "$(ratio "$our_peak" "$their_peak")"
  if [ -z "$first_peak" ]; then
    first_peak=$our_peak
    echo
  else
    printf '; against the first run %s (target within 10%%)\n' "$(ratio "$our_peak" "$first_peak")"
  fi
done
