#!/usr/bin/env bash
# Continuous decode for playback and the stream benchmarks against FFmpeg's
# own decode of the same pictures. Run by hand:
#   bench/preview_stream.sh [SECONDS]
# On a SECONDS-second (default 60) 1080p H.264 source (make_h264_source), page
# cache warm, best of RUNS (default 3) for (a) and (b):
# (a) decode_preview_stream from frame 0 with a counting sink (decode and
#     packing; veltrane-preview-stream-bench decode) against
#       ffmpeg -i SRC -map 0:v -f null -
#     target: wall ratio <= 1.1;
# (b) --preview-stream-benchmark of N (COUNT, default 100) pictures from a key
#     picture in the middle (decode, packing, BGRA conversion) against
#       ffmpeg -ss T -i SRC -map 0:v -frames:v N -pix_fmt bgra -f null -
#     targets: wall ratio <= 1.1 (aim 1.0); peak RSS <= 1.2 x ffmpeg's and no
#     higher for 10 x N pictures (from frame 0, where the source has them)
#     than for N; --gpu-preview-benchmark beside it;
# (c) --play-video-shared over 10 s with a consumer that acknowledges each
#     picture at once, against FFmpeg reading at the source's own rate:
#       ffmpeg -re -ss T -t 10 -i SRC -map 0:v -f null -
#     target: wall ratio <= 1.01 with all 250 pictures presented; both CPU
#     times. The worker plays the 250 pictures from T copied into a file of
#     their own, so that it ends by itself after them.
# CPU-time ratios are printed beside the wall ones: on a loaded machine they
# say more about the work done than the wall times do.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-60}
runs=${RUNS:-3}
count=${COUNT:-100}
use_built_worker
build_bench veltrane-preview-stream-bench
bench_program="$build/bench/veltrane-preview-stream-bench"
source_file="$build/preview-stream-1080p-${seconds}s.mkv"
make_h264_source "$source_file" "$seconds" veryfast
use_bench_caches preview-stream-cache
cat "$source_file" >/dev/null

# best RUNS COMMAND...: "least-wall least-cpu peak-KiB" over RUNS runs.
best() {
  local n=$1 wall= cpu= peak=0 w c k
  shift
  for _ in $(seq "$n"); do
    read -r w c k < <(measure "$@")
    if faster "$w" "$wall"; then wall=$w; fi
    if faster "$c" "$cpu"; then cpu=$c; fi
    peak=$k
  done
  echo "$wall $cpu $peak"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

mapfile -t pts < <(ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 "$source_file" |
  tr -d ',' | grep -v '^$' | sort -n)
time_base=$(ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 "$source_file")
seconds_of() { awk -v p="$1" -v tb="$time_base" 'BEGIN { split(tb, f, "/"); printf "%.6f", p * f[1] / f[2] }'; }
key=$(( (${#pts[@]} / 2) / 50 * 50 ))  # GOPs of 50: a key picture in the middle
key_pts=${pts[$key]}
key_time=$(seconds_of "$key_pts")

echo "(a) decode from frame 0, ${#pts[@]} pictures"
ours_wall= ours_cpu=
for _ in $(seq "$runs"); do
  mapfile -t out < <("$bench_program" decode "$source_file" "${pts[0]}")
  if faster "${out[0]}" "$ours_wall"; then ours_wall=${out[0]}; fi
  if faster "${out[2]}" "$ours_cpu"; then ours_cpu=${out[2]}; fi
  ours_peak=${out[3]}
done
read -r ff_wall ff_cpu ff_peak < <(best "$runs" ffmpeg -nostdin -v error -i "$source_file" -map 0:v -f null -)
printf '  ours %.2f s (cpu %.2f s, peak %.1f MiB), ffmpeg %.2f s (cpu %.2f s, peak %s MiB): wall ratio %s, cpu ratio %s (target wall <= 1.1)\n' \
  "$ours_wall" "$ours_cpu" "$ours_peak" "$ff_wall" "$ff_cpu" "$(mib "$ff_peak")" "$(ratio "$ours_wall" "$ff_wall")" \
  "$(ratio "$ours_cpu" "$ff_cpu")"

echo "(b) $count pictures from frame $key ($key_time s), BGRA"
bench_line() {
  "$worker" "$1" --input "$source_file" --start-frame "$key" --start-pts "$key_pts" --frames "$2"
}
read -r ours_wall ours_cpu ours_peak < <(best "$runs" "$worker" --preview-stream-benchmark --input "$source_file" \
  --start-frame "$key" --start-pts "$key_pts" --frames "$count")
read -r ff_wall ff_cpu ff_peak < <(best "$runs" ffmpeg -nostdin -v error -ss "$key_time" -i "$source_file" -map 0:v \
  -frames:v "$count" -pix_fmt bgra -f null -)
printf '  worker %.2f s (cpu %.2f s, peak %s MiB), ffmpeg %.2f s (cpu %.2f s, peak %s MiB): wall ratio %s, cpu ratio %s, rss ratio %s (targets <= 1.1, rss <= 1.2)\n' \
  "$ours_wall" "$ours_cpu" "$(mib "$ours_peak")" "$ff_wall" "$ff_cpu" "$(mib "$ff_peak")" \
  "$(ratio "$ours_wall" "$ff_wall")" "$(ratio "$ours_cpu" "$ff_cpu")" "$(ratio "$ours_peak" "$ff_peak")"
echo "  $(bench_line --preview-stream-benchmark "$count")"
echo "  $(bench_line --gpu-preview-benchmark "$count")"
# Peak RSS for N and for 10 x N pictures, both from frame 0.
ten=$(( count * 10 < ${#pts[@]} ? count * 10 : ${#pts[@]} ))
read -r _ _ one_peak < <(measure "$worker" --preview-stream-benchmark --input "$source_file" --start-frame 0 \
  --start-pts "${pts[0]}" --frames "$count")
read -r _ _ ten_peak < <(measure "$worker" --preview-stream-benchmark --input "$source_file" --start-frame 0 \
  --start-pts "${pts[0]}" --frames "$ten")
echo "  peak RSS from frame 0: $(mib "$one_peak") MiB for $count pictures, $(mib "$ten_peak") MiB for $ten (target: no higher)"

echo "(c) playback of 10 s from frame $key, consumer acknowledging at once"
# The 10 s from the key picture as a file of their own (packets copied), so
# that playback ends by itself at their end.
cut="$build/preview-stream-250-from-${key}.mkv"
[ -s "$cut" ] || ffmpeg -nostdin -v error -y -ss "$key_time" -i "$source_file" -map 0:v -frames:v 250 -c copy "$cut"
cut_pts=$(ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 "$cut" | tr -d ',' | grep -v '^$' |
  sort -n | head -n 1)
cut_pictures=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$cut")
cat "$cut" >/dev/null
mapfile -t played < <("$bench_program" consume "$worker" --play-video-shared --input "$cut" --start-frame 0 \
  --start-pts "$cut_pts" --mapping-prefix "bench-$$" --cancel-file "$build/preview-stream-no-cancel")
read -r ff_wall ff_cpu _ < <(measure ffmpeg -nostdin -v error -re -ss "$key_time" -t 10 -i "$source_file" -map 0:v \
  -f null -)
echo "  worker ($cut_pictures pictures in the cut): ${played[0]}"
printf '  worker %.2f s (cpu %.2f s), ffmpeg -re %.2f s (cpu %.2f s): wall ratio %s, cpu ratio %s (target wall <= 1.01)\n' \
  "${played[1]}" "${played[2]}" "$ff_wall" "$ff_cpu" "$(ratio "${played[1]}" "$ff_wall")" \
  "$(ratio "${played[2]}" "$ff_cpu")"
