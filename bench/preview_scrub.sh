#!/usr/bin/env bash
# Scrubbing and thumbnail strips against FFmpeg's own decode of the same
# pictures. Run by hand:
#   bench/preview_scrub.sh [SECONDS]
# On a SECONDS-second (default 60) 1080p H.264 source made once under
# build/bench/ (GOPs of 50, B-frames), with the page cache warm:
# (a) a strip of 16 pictures spread from 2 s to the end,
#       veltrane-worker --thumbnail-strip-pts --input SRC --frames N:P,... --output-dir DIR
#     against
#       ffmpeg -i SRC -vf "select='eq(n\,k1)+...+eq(n\,k16)'" -vsync passthrough -frames:v 16 -f rawvideo OUT
#     best of RUNS (default 3) wall times, their ratio (target <= 1.0) and both peak RSS figures;
# (b) a preview session driven by veltrane-preview-session-bench (requests
#     written, every mapping acknowledged) through 100 consecutive and 100
#     random frames, against 100 runs of
#       ffmpeg -ss T -i SRC -frames:v 1 -f rawvideo OUT
#     at the same times: ratios of the totals (targets: consecutive <= 0.05,
#     random <= 0.5), and the session's peak RSS at 100 requests against 10
#     (target: no higher).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-60}
runs=${RUNS:-3}
use_built_worker
build_bench veltrane-preview-session-bench
driver="$build/bench/veltrane-preview-session-bench"
use_bench_caches scrub-cache

source_mkv="$build/preview-bench-1080p-${seconds}s.mkv"
make_h264_source "$source_mkv" "$seconds" veryfast
cat "$source_mkv" >/dev/null
mapfile -t pts < <(ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 "$source_mkv" |
  tr -d ',' | grep -v '^$' | sort -n)
frames=${#pts[@]}
time_base=$(ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 "$source_mkv")
start_time=$(ffprobe -v error -show_entries format=start_time -of csv=p=0 "$source_mkv")
# seconds_of P: ffmpeg's input -ss of the picture with timestamp P.
seconds_of() { awk -v p="$1" -v tb="$time_base" -v s="$start_time" 'BEGIN { split(tb, f, "/"); printf "%.6f", p * f[1] / f[2] - s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# (a) the strip
list= select=
for i in $(seq 0 15); do
  k=$((50 + i * (frames - 1 - 50) / 15))
  list+="${list:+,}$k:${pts[$k]}"
  select+="${select:++}eq(n\\,$k)"
done
strip_dir="$build/scrub-strip"
best_worker= best_ffmpeg= worker_rss= ffmpeg_rss=
for _ in $(seq "$runs"); do
  rm -rf "$strip_dir"
  read -r s rss < <(time_and_peak "$worker" --thumbnail-strip-pts --input "$source_mkv" --frames "$list" \
    --output-dir "$strip_dir")
  if faster "$s" "$best_worker"; then best_worker=$s; fi
  worker_rss=$rss
  read -r s rss < <(time_and_peak ffmpeg -nostdin -v error -y -i "$source_mkv" -vf "select='$select'" \
    -vsync passthrough -frames:v 16 -f rawvideo "$build/scrub-strip.raw")
  if faster "$s" "$best_ffmpeg"; then best_ffmpeg=$s; fi
  ffmpeg_rss=$rss
done
[ -s "$strip_dir/15.ppm" ] || { echo "the strip was not written" >&2; exit 1; }
echo "strip of 16: worker $best_worker s (peak $(mib "$worker_rss") MiB), ffmpeg $best_ffmpeg s" \
  "(peak $(mib "$ffmpeg_rss") MiB), ratio $(ratio "$best_worker" "$best_ffmpeg") (target <= 1.0)"

# (b) the session
consecutive="$build/scrub-consecutive.txt"
random="$build/scrub-random.txt"
first=$((frames / 3))
for n in $(seq "$first" $((first + 99))); do echo "$n ${pts[$n]}"; done >"$consecutive"
awk -v n="$frames" 'BEGIN { srand(47); for (i = 0; i < 100; i++) print int(rand() * n) }' |
  while read -r n; do echo "$n ${pts[$n]}"; done >"$random"
head -n 10 "$random" >"$build/scrub-random-10.txt"

ffmpeg_total() {
  local total=0 start
  while read -r _ p; do
    start=$(now)
    ffmpeg -nostdin -v error -y -ss "$(seconds_of "$p")" -i "$source_mkv" -frames:v 1 -f rawvideo "$build/scrub.raw"
    total=$(awk -v a="$total" -v b="$(seconds_since "$start")" 'BEGIN { print a + b }')
  done <"$1"
  echo "$total"
}

for kind in consecutive random; do
  requests="$build/scrub-$kind.txt"
  read -r session_seconds session_rss < <("$driver" "$worker" "$source_mkv" "$requests")
  ffmpeg_seconds=$(ffmpeg_total "$requests")
  target=0.05
  [ "$kind" = random ] && target=0.5
  echo "session, 100 $kind frames: $session_seconds s (peak $(mib "$session_rss") MiB), 100 ffmpeg runs" \
    "$ffmpeg_seconds s, ratio $(ratio "$session_seconds" "$ffmpeg_seconds") (target <= $target)"
done
read -r _ rss_10 < <("$driver" "$worker" "$source_mkv" "$build/scrub-random-10.txt")
read -r _ rss_100 < <("$driver" "$worker" "$source_mkv" "$random")
echo "session peak RSS: 10 random requests $(mib "$rss_10") MiB, 100 $(mib "$rss_100") MiB (target: no higher)"
