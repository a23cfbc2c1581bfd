#!/usr/bin/env bash
# Legacy-timing staging against one full decode of the same file. Run by hand:
#   bench/legacy_timing.sh [MINUTES]
# Makes once under build/bench/ a MINUTES-long (default 10) 720p25 MPEG-4 Part 2
# AVI with DivX packed B-frames and MP2 audio (FFmpeg's mpeg4 encoder, then
# packed by the bench program through the test-support writer) and a 1080p25
# H.264 transport stream with MP2 audio whose last two timestamps are
# exchanged (the same writer). For each it prints the best of RUNS (default 1)
# wall and CPU times (user plus system) of the staging and of
# `ffmpeg -threads 8 -i SRC -map 0:v -f null -`, their ratios and the peak RSS
# of both. The H.264 index is built by a first staging run, so the timed runs
# find it warm. Targets: wall ratio at most 3.5 for the packed file (three
# decodes and a copy) and at most 2.5 for H.264 (two decodes and a copy);
# peak-RSS ratio at most 1.5. On a loaded machine the CPU-time ratio is the
# steadier figure. Each staging run prints, on standard error, the wall and
# CPU seconds at which each of its phases starts and at its end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

minutes=${1:-10}
seconds=$((minutes * 60))
frames=$((seconds * 25))
build_bench veltrane-legacy-timing-bench
bench_program="$build/bench/veltrane-legacy-timing-bench"
use_bench_caches legacy-timing-cache

packed="$build/legacy-bench-${minutes}min-packed.avi"
if [ ! -s "$packed" ]; then
  echo "making $packed ($seconds s of 720p MPEG-4 with packed B-frames + MP2)..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" -map 0:v -map 1:a \
    -c:v mpeg4 -bf 1 -g 250 -q:v 4 -flags +global_header+bitexact -fflags +bitexact -c:a mp2 -b:a 128k \
    "$packed.unpacked.avi"
  "$bench_program" pack "$packed.unpacked.avi" "$packed.part"
  rm -f "$packed.unpacked.avi"
  mv "$packed.part" "$packed"
fi

swapped="$build/legacy-bench-${minutes}min-swapped.ts"
if [ ! -s "$swapped" ]; then
  echo "making $swapped ($seconds s of 1080p H.264 + MP2, last timestamps swapped)..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" -map 0:v -map 1:a \
    -c:v libx264 -preset ultrafast -bf 2 -g 50 -pix_fmt yuv420p -c:a mp2 -b:a 128k -f mpegts "$swapped.plain.ts"
  "$bench_program" swap "$swapped.plain.ts" "$swapped.part.ts"
  rm -f "$swapped.plain.ts"
  mv "$swapped.part.ts" "$swapped"
fi

# compare SOURCE: one line with both best wall and CPU times, their ratios and the peak RSS figures.
compare() {
  local source_file=$1 output="$build/legacy-bench-export.mkv"
  cat "$source_file" >/dev/null  # both read from the page cache
  local best_ffmpeg= ffmpeg_cpu= ffmpeg_rss= best_staging= staging_cpu= staging_rss= report
  report=$(mktemp)
  for _ in $(seq "${RUNS:-1}"); do
    /usr/bin/time -o "$report" -f '%e %U %S %M' ffmpeg -nostdin -v error -threads 8 -i "$source_file" -map 0:v \
      -f null - >/dev/null 2>&1
    read -r wall user sys rss <"$report"
    if faster "$wall" "$best_ffmpeg"; then
      best_ffmpeg=$wall
      ffmpeg_cpu=$(awk -v a="$user" -v b="$sys" 'BEGIN { print a + b }')
      ffmpeg_rss=$(awk -v k="$rss" 'BEGIN { print k / 1024 }')
    fi
    mapfile -t result < <("$bench_program" stage "$source_file" "$output" "$frames")
    if faster "${result[0]}" "$best_staging"; then
      best_staging=${result[0]}
      staging_cpu=${result[2]}
      staging_rss=${result[3]}
    fi
  done
  rm -f "$report"
  printf '%s: ffmpeg decode %.1f s wall, %.1f s CPU (peak %.1f MiB); staging %.1f s wall, %.1f s CPU (peak %.1f MiB); wall ratio %.2f, CPU ratio %.2f, RSS ratio %.2f\n' \
    "$(basename "$source_file")" "$best_ffmpeg" "$ffmpeg_cpu" "$ffmpeg_rss" "$best_staging" "$staging_cpu" \
    "$staging_rss" "$(awk -v a="$best_staging" -v b="$best_ffmpeg" 'BEGIN { print a / b }')" \
    "$(awk -v a="$staging_cpu" -v b="$ffmpeg_cpu" 'BEGIN { print a / b }')" \
    "$(awk -v a="$staging_rss" -v b="$ffmpeg_rss" 'BEGIN { print a / b }')"
}

uptime
compare "$packed"
"$bench_program" stage "$swapped" "$build/legacy-bench-export.mkv" "$frames" >/dev/null  # builds the index
compare "$swapped"
uptime
echo "targets: wall ratio <= 3.5 (packed DivX), <= 2.5 (H.264, index warm); RSS ratio <= 1.5"
