#!/usr/bin/env bash
# Boundary re-encode of one GOP starting off a key picture mid-file, against an
# FFmpeg command doing the same work: seek to the pre-roll's first picture,
# decode the 512 pre-roll pictures, encode the range with the same encoder
# settings into Matroska. Run by hand:
#   bench/boundary_encode.sh [RUNS]
# Makes 60 s 1080p25 H.264 (B-frames) and HEVC sources once under build/bench/,
# warms the frame index with one run, then prints the best wall times of RUNS
# (default 3) alternating runs and the ratio boundary / ffmpeg (target at most 1.3).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

runs=${1:-3}
use_built_cli boundary-bench

gop=50
first=$((30 * 25 + 13))  # mid-file, 13 pictures after a key picture
end=$((first + gop))
pre_roll=512

h264="$build/boundary-bench-h264-60s.mkv"
hevc="$build/boundary-bench-hevc-60s.mkv"
make_h264_source "$h264" 60 veryfast
if [ ! -s "$hevc" ]; then
  echo "making $hevc (60 s of 1080p HEVC)..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -t 60 -c:v libx265 -preset ultrafast \
    -x265-params "keyint=$gop:log-level=error" -pix_fmt yuv420p "$hevc.part.mkv"
  mv "$hevc.part.mkv" "$hevc"
fi

# compare SOURCE ENCODER_ARGS...: alternates the two runs and prints one line.
compare() {
  local source_file=$1
  shift
  local out_ffmpeg="$build/boundary-bench-ffmpeg.mkv" out_boundary="$build/boundary-bench-boundary.mkv"
  local seek best_ffmpeg= best_boundary= start seconds
  seek=$(awk -v f=$((first - pre_roll)) 'BEGIN { printf "%.3f", f / 25 }')
  cat "$source_file" >/dev/null
  "$cli" encode-boundary --input "$source_file" --output "$out_boundary" --first-frame $first --end-frame $end \
    >/dev/null  # builds and caches the frame index
  for _ in $(seq "$runs"); do
    rm -f "$out_ffmpeg" "$out_boundary"
    start=$(now)
    ffmpeg -nostdin -v error -y -ss "$seek" -i "$source_file" -map 0:v \
      -vf "trim=start_frame=$pre_roll:end_frame=$((pre_roll + gop)),setpts=PTS-STARTPTS" "$@" "$out_ffmpeg"
    seconds=$(seconds_since "$start")
    if faster "$seconds" "$best_ffmpeg"; then best_ffmpeg=$seconds; fi
    start=$(now)
    "$cli" encode-boundary --input "$source_file" --output "$out_boundary" --first-frame $first --end-frame $end \
      | grep -q '"schema":"boundary-encode-report-v5"' || { echo "boundary encode failed" >&2; exit 1; }
    seconds=$(seconds_since "$start")
    if faster "$seconds" "$best_boundary"; then best_boundary=$seconds; fi
  done
  rm -f "$out_ffmpeg" "$out_boundary"
  printf '%s [%d, %d): ffmpeg %.2f s, boundary %.2f s, ratio %.3f\n' "$(basename "$source_file")" $first $end \
    "$best_ffmpeg" "$best_boundary" "$(awk -v a="$best_boundary" -v b="$best_ffmpeg" 'BEGIN { print a / b }')"
}

bit_rate() { ffprobe -v error -show_entries format=bit_rate -of csv=p=0 "$1"; }
h264_delay=$(ffprobe -v error -select_streams v:0 -show_entries stream=has_b_frames -of csv=p=0 "$h264")

compare "$h264" -c:v libx264 -preset veryfast -g $gop -bf "$h264_delay" -b:v "$(bit_rate "$h264")" -profile:v high
compare "$hevc" -c:v libx265 -preset ultrafast -g $gop -bf 0 -b:v "$(bit_rate "$hevc")" \
  -x265-params "repeat-headers=1:log-level=error"
echo "target: ratio <= 1.3"
