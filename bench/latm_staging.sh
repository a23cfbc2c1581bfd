#!/usr/bin/env bash
# Whole-file LATM staging of a 1080p H.264 + two LATM AAC tracks transport
# stream against FFmpeg's own stream copy of the same file to NUT. Run by hand:
#   bench/latm_staging.sh [SHORT_MINUTES] [LONG_MINUTES]
# Joins one generated minute (-f concat ... -c copy) into a SHORT_MINUTES
# (default 10) and a LONG_MINUTES (default 60; 0 skips it) source, made once
# under build/bench/, and prints for each the best wall times of RUNS
# (default 2) alternating runs with their CPU times (the machine may be
# shared), the ratio staging / `ffmpeg -i SRC -map 0 -c copy -f nut OUT`
# (target at most 4: three reads, one write and two hash passes against one
# read and one write), the peak RSS of both and what each read from the disk
# rather than the page cache. Targets:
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

# run_measured COMMAND...: "wall-seconds cpu-seconds peak-MiB disk-reads-MiB" of
# one run of COMMAND (its output is dropped; it must succeed). Disk reads are
# the blocks the kernel fetched from the device: near 0 when the files were
# in the page cache.
run_measured() {
  local report
  report=$(mktemp)
  /usr/bin/time -o "$report" -f '%e %U %S %M %I' "$@" >/dev/null
  awk '{ printf "%s %.2f %.1f %.1f\n", $1, $2 + $3, $4 / 1024, $5 / 2048 }' "$report"
  rm -f "$report"
}

# compare SOURCE RUNS: prints one line with both best wall times, their CPU
# times, the wall and CPU ratios and the peak RSS figures, and one line with
# how much the runs read from the disk rather than the page cache.
compare() {
  local source_file=$1 runs=$2 out_ffmpeg="$build/latm-bench-ffmpeg.nut" output="$build/latm-bench-export.mkv"
  cat "$source_file" >/dev/null  # warm the page cache so that both runs read from memory
  local best_ffmpeg=() best_staging=() result line
  for _ in $(seq "$runs"); do
    rm -f "$out_ffmpeg"
    line=$(run_measured ffmpeg -nostdin -v error -i "$source_file" -map 0 -c copy -f nut "$out_ffmpeg")
    read -r -a result <<<"$line"
    rm -f "$out_ffmpeg"
    if [ ${#best_ffmpeg[@]} -eq 0 ] || faster "${result[0]}" "${best_ffmpeg[0]}"; then best_ffmpeg=("${result[@]}"); fi
    line=$(run_measured "$build/bench/veltrane-latm-staging-bench" "$source_file" "$output")
    read -r -a result <<<"$line"
    if [ ${#best_staging[@]} -eq 0 ] || faster "${result[0]}" "${best_staging[0]}"; then best_staging=("${result[@]}"); fi
  done
  printf '%s: ffmpeg copy to NUT %.2f s (CPU %.2f s, peak %.1f MiB), staging %.2f s (CPU %.2f s, peak %.1f MiB), time ratio %.2f (CPU %.2f), RSS ratio %.2f\n' \
    "$(basename "$source_file")" "${best_ffmpeg[0]}" "${best_ffmpeg[1]}" "${best_ffmpeg[2]}" \
    "${best_staging[0]}" "${best_staging[1]}" "${best_staging[2]}" \
    "$(awk -v a="${best_staging[0]}" -v b="${best_ffmpeg[0]}" 'BEGIN { print a / b }')" \
    "$(awk -v a="${best_staging[1]}" -v b="${best_ffmpeg[1]}" 'BEGIN { print a / b }')" \
    "$(awk -v a="${best_staging[2]}" -v b="${best_ffmpeg[2]}" 'BEGIN { print a / b }')"
  printf '  read from disk: ffmpeg %.0f MiB, staging %.0f MiB of a %.0f MiB source\n' "${best_ffmpeg[3]}" \
    "${best_staging[3]}" "$(awk -v b="$(stat -c %s "$source_file")" 'BEGIN { print b / 1048576 }')"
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
