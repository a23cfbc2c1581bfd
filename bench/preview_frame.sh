#!/usr/bin/env bash
# One preview picture written as an image against FFmpeg's own seek and
# decode of the same picture. Run by hand:
#   bench/preview_frame.sh [SECONDS]
# Makes a SECONDS-second (default 60) 1080p H.264 source once under
# build/bench/ (GOPs of 50, B-frames) and its MPEG-TS remux, then for three
# pictures (just after a key picture, in the middle of a GOP, in the last
# second) times, with the page cache warm,
#   veltrane-worker --preview-image-pts --input SRC --frame N --pts P --output OUT.ppm
# against
#   ffmpeg -ss T -i SRC -frames:v 1 -f rawvideo OUT.raw      (T = P in seconds less the file's start time)
# and prints the best of RUNS (default 3) wall times, their ratio and both peak
# RSS figures. Targets: Matroska ratio <= 1.0, TS ratio <= 1.2, worker peak RSS
# <= 1.2 x ffmpeg's. Then prints, without target, `veltrane-cli preview --frame N
# --bgra` with a cold and a warm index cache and `veltrane-cli seek-stress
# --iterations 100`.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-60}
runs=${RUNS:-3}
use_built_worker
build_bench veltrane-cli
cli="$build/cli/veltrane-cli"
use_bench_caches preview-cache

source_mkv="$build/preview-bench-1080p-${seconds}s.mkv"
make_h264_source "$source_mkv" "$seconds" veryfast
source_ts="$build/preview-bench-1080p-${seconds}s.ts"
[ -s "$source_ts" ] || ffmpeg -nostdin -v error -y -i "$source_mkv" -map 0 -c copy "$source_ts"

frames=$((seconds * 25))
targets=(51 $((frames / 2 + 25)) $((frames - 10)))

compare() {
  local source_file=$1 label=$2
  cat "$source_file" >/dev/null
  mapfile -t pts < <(ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 "$source_file" |
    tr -d ',' | grep -v '^$' | sort -n)
  local time_base start
  time_base=$(ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 "$source_file")
  # ffmpeg's input -ss counts from the file's start time (1.4 s into a TS remux).
  start=$(ffprobe -v error -show_entries format=start_time -of csv=p=0 "$source_file")
  for n in "${targets[@]}"; do
    local p=${pts[$n]} t best_worker= best_ffmpeg= worker_rss= ffmpeg_rss= result
    t=$(awk -v p="$p" -v tb="$time_base" -v s="$start" 'BEGIN { split(tb, f, "/"); printf "%.6f", p * f[1] / f[2] - s }')
    for _ in $(seq "$runs"); do
      read -r s rss < <(time_and_peak "$worker" --preview-image-pts --input "$source_file" --frame "$n" --pts "$p" \
        --output "$build/preview-bench.ppm")
      if faster "$s" "$best_worker"; then best_worker=$s; fi
      worker_rss=$rss
      read -r s rss < <(time_and_peak ffmpeg -nostdin -v error -y -ss "$t" -i "$source_file" -frames:v 1 -f rawvideo \
        "$build/preview-bench.raw")
      if faster "$s" "$best_ffmpeg"; then best_ffmpeg=$s; fi
      ffmpeg_rss=$rss
    done
    printf '%s frame %d (%.3f s): worker %.2f s (peak %.1f MiB), ffmpeg %.2f s (peak %.1f MiB), ratio %.3f, rss ratio %.3f\n' \
      "$label" "$n" "$t" "$best_worker" "$(awk -v k="$worker_rss" 'BEGIN { print k / 1024 }')" "$best_ffmpeg" \
      "$(awk -v k="$ffmpeg_rss" 'BEGIN { print k / 1024 }')" \
      "$(awk -v a="$best_worker" -v b="$best_ffmpeg" 'BEGIN { print a / b }')" \
      "$(awk -v a="$worker_rss" -v b="$ffmpeg_rss" 'BEGIN { print a / b }')"
  done
}

compare "$source_mkv" mkv
compare "$source_ts" ts
echo "targets: mkv ratio <= 1.0, ts ratio <= 1.2, rss ratio <= 1.2"

n=${targets[1]}
rm -rf "$LOCALAPPDATA"
mkdir -p "$LOCALAPPDATA"
start=$(now)
"$cli" preview --input "$source_mkv" --frame "$n" --bgra >/dev/null
echo "cli preview --frame $n --bgra, cold index cache: $(seconds_since "$start") s"
start=$(now)
"$cli" preview --input "$source_mkv" --frame "$n" --bgra >/dev/null
echo "cli preview --frame $n --bgra, warm index cache: $(seconds_since "$start") s"
start=$(now)
"$cli" seek-stress --input "$source_mkv" --iterations 100 >/dev/null || true
echo "cli seek-stress --iterations 100: $(seconds_since "$start") s"
