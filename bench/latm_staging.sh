#!/usr/bin/env bash
# Whole-file LATM staging of a 1080p H.264 + two LATM AAC tracks transport
# stream against FFmpeg's own stream copy of the same file to NUT. Run by hand:
#   bench/latm_staging.sh [SHORT_MINUTES] [LONG_MINUTES]
# Joins one generated minute (-f concat ... -c copy) into a SHORT_MINUTES
# (default 10) and a LONG_MINUTES (default 60; 0 skips it) source, made once
# under build/bench/, and prints for each the best wall times of RUNS
# (default 2) alternating runs, the ratio staging / `ffmpeg -i SRC -map 0 -c
# copy -f nut OUT` (target at most 4: three reads, one write and two hash
# passes against one read and one write) and the peak RSS of both. Targets:
# peak-RSS ratio at most 1.5; the long source's staging peak RSS within 10% of
# the short one's.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

short_minutes=${1:-10}
long_minutes=${2:-60}
build_bench veltrane-latm-staging-bench

# make_latm_minute FILE: one minute of 1080p H.264 (x264 ultrafast, 2 s GOPs)
# with two LATM AAC tracks (the mpegts muxer's "latm" flag), made once.
make_latm_minute() {
  local file=$1
  if [ ! -s "$file" ]; then
    echo "making $file (60 s of 1080p H.264 + two LATM AAC tracks)..." >&2
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" \
      -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 60 -map 0:v -map 1:a -map 1:a -ac 2 \
      -c:v libx264 -preset ultrafast -bf 3 -g 50 -pix_fmt yuv420p -c:a aac -b:a 128k \
      -mpegts_flags latm -f mpegts "$file.part"
    mv "$file.part" "$file"
  fi
}

# make_long_latm_source FILE MINUTES
make_long_latm_source() {
  local file=$1 minutes=$2 minute="$build/latm-bench-60s.ts"
  make_latm_minute "$minute"
  if [ ! -s "$file" ]; then
    echo "making $file ($minutes copies of one minute)..." >&2
    local list="$build/latm-bench-concat.txt"
    for _ in $(seq "$minutes"); do echo "file '$(basename "$minute")'"; done >"$list"
    ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -map 0 -c copy -f mpegts "$file.part"
    mv "$file.part" "$file"
  fi
}

# compare SOURCE RUNS: prints one line with both best times, the ratios and the peak RSS figures.
compare() {
  local source_file=$1 runs=$2 out_ffmpeg="$build/latm-bench-ffmpeg.nut" output="$build/latm-bench-export.mkv"
  cat "$source_file" >/dev/null  # warm the page cache so that both runs read from memory
  local best_ffmpeg= best_staging= ffmpeg_rss= staging_rss= start seconds rss
  for _ in $(seq "$runs"); do
    rm -f "$out_ffmpeg"
    start=$(now)
    rss=$( { /usr/bin/time -f %M ffmpeg -nostdin -v error -i "$source_file" -map 0 -c copy -f nut "$out_ffmpeg"; } 2>&1 )
    seconds=$(seconds_since "$start")
    rm -f "$out_ffmpeg"
    ffmpeg_rss=$(awk -v k="$rss" 'BEGIN { print k / 1024 }')
    if faster "$seconds" "$best_ffmpeg"; then best_ffmpeg=$seconds; fi
    mapfile -t result < <("$build/bench/veltrane-latm-staging-bench" "$source_file" "$output")
    staging_rss=${result[2]}
    if faster "${result[0]}" "$best_staging"; then best_staging=${result[0]}; fi
  done
  printf '%s: ffmpeg copy to NUT %.2f s (peak %.1f MiB), staging %.2f s (peak %s MiB), time ratio %.2f, RSS ratio %.2f\n' \
    "$(basename "$source_file")" "$best_ffmpeg" "$ffmpeg_rss" "$best_staging" "$staging_rss" \
    "$(awk -v a="$best_staging" -v b="$best_ffmpeg" 'BEGIN { print a / b }')" \
    "$(awk -v a="$staging_rss" -v b="$ffmpeg_rss" 'BEGIN { print a / b }')"
}

short_source="$build/latm-bench-${short_minutes}min.ts"
make_long_latm_source "$short_source" "$short_minutes"
compare "$short_source" "${RUNS:-2}"
if [ "$long_minutes" -gt 0 ]; then
  long_source="$build/latm-bench-${long_minutes}min.ts"
  make_long_latm_source "$long_source" "$long_minutes"
  compare "$long_source" "${LONG_RUNS:-1}"
fi
echo "targets: time ratio <= 4 (aim 3); RSS ratio <= 1.5; long staging peak RSS within 10% of the short one's"
