#!/usr/bin/env bash
# The video range transcode against FFmpeg's own transcode of the same frames
# with the same encoder, settings and pre-roll. Run by hand:
#   bench/video_transcode.sh [FRAMES]
# Makes a 120 s 1080p25 H.264 source (GOPs of 50, B-frames) once under
# build/bench/, warms its navigation cache, then transcodes display frames
# [1000, 1000 + FRAMES) (default 200): H.264 at 8 bits and, for 300 frames,
# HEVC at 10 bits, software encoders at 8000 kbit/s. Prints for each the wall
# times and their ratio (target at most 1.1), PSNR and SSIM of both outputs
# against the source frames (the transcode within 0.1 dB and 0.001 of
# FFmpeg's), the peak RSS for FRAMES and 10 x FRAMES frames (within 10% of
# each other), and the worker mode's wall time with its validation.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

frames=${1:-200}
first=1000
build_bench veltrane-video-transcode-bench
build_bench veltrane-worker
bench_program="$build/bench/veltrane-video-transcode-bench"
use_bench_caches transcode-cache

source_file="$build/transcode-bench-1080p-120s.mkv"
make_h264_source "$source_file" 120 ultrafast
"$bench_program" "$source_file" warm
cat "$source_file" >/dev/null

# The transcode seeks to 512 frames before the range; FFmpeg is given the same pre-roll.
pre_roll_seconds=$(awk -v f="$((first - 512))" 'BEGIN { printf "%.2f", f / 25 }')

# quality OUTPUT COUNT: "PSNR SSIM" of OUTPUT against source frames [first, first + COUNT).
quality() {
  local reference="[1:v]trim=start_frame=512:end_frame=$((512 + $2)),setpts=PTS-STARTPTS"
  local log psnr ssim
  log=$(ffmpeg -nostdin -v info -i "$1" -ss "$pre_roll_seconds" -i "$source_file" -lavfi \
    "$reference,split[r1][r2];[0:v]setpts=PTS-STARTPTS,split[o1][o2];[o1][r1]psnr;[o2][r2]ssim" -f null - 2>&1)
  psnr=$(grep -o 'PSNR y:[^ ]* u:[^ ]* v:[^ ]* average:[^ ]*' <<<"$log" | sed 's/.*average://')
  ssim=$(grep -o 'SSIM Y:[^ ]* .*All:[^ ]*' <<<"$log" | sed 's/.*All://')
  echo "$psnr $ssim"
}

# run_case CODEC DEPTH PIXEL_FORMAT FFMPEG_ENCODER COUNT
run_case() {
  local codec=$1 depth=$2 format=$3 encoder=$4 count=$5
  local out_ffmpeg="$build/transcode-bench-ffmpeg.mkv" out_transcode="$build/transcode-bench-transcode.mkv"
  local extra=()
  [ "$encoder" = libx265 ] && extra=(-x265-params log-level=error)
  rm -f "$out_ffmpeg" "$out_transcode"
  local start ffmpeg_seconds
  start=$(now)
  ffmpeg -nostdin -v error -ss "$pre_roll_seconds" -i "$source_file" -map 0:v:0 \
    -vf "trim=start_frame=512:end_frame=$((512 + count)),setpts=PTS-STARTPTS" -c:v "$encoder" -b:v 8000k \
    -g 25 -bf 0 -pix_fmt "$format" "${extra[@]}" "$out_ffmpeg"
  ffmpeg_seconds=$(seconds_since "$start")
  mapfile -t result < <("$bench_program" "$source_file" "$out_transcode" "$first" "$((first + count))" "$codec" \
    "$depth" 8000 2>/dev/null)
  local ours=(${result[0]:-0} ${result[2]:-0})
  read -r ffmpeg_psnr ffmpeg_ssim < <(quality "$out_ffmpeg" "$count")
  read -r our_psnr our_ssim < <(quality "$out_transcode" "$count")
  printf '%s %s-bit, %d frames: ffmpeg %.2f s, transcode %.2f s (%s, peak %s MiB), ratio %.3f\n' \
    "$codec" "$depth" "$count" "$ffmpeg_seconds" "${ours[0]}" "${result[1]:-FAILED}" "${ours[1]}" \
    "$(awk -v a="${ours[0]}" -v b="$ffmpeg_seconds" 'BEGIN { print a / b }')"
  printf '  quality: ffmpeg PSNR %s dB SSIM %s; transcode PSNR %s dB SSIM %s\n' \
    "$ffmpeg_psnr" "$ffmpeg_ssim" "$our_psnr" "$our_ssim"
  rm -f "$out_ffmpeg" "$out_transcode"
}

run_case h264 8 yuv420p libx264 "$frames"
run_case hevc 10 yuv420p10le libx265 300

# Memory does not grow with the range.
out_long="$build/transcode-bench-long.mkv"
rm -f "$out_long"
mapfile -t long_result < <("$bench_program" "$source_file" "$out_long" "$first" "$((first + 10 * frames))" h264 8 8000 \
  2>/dev/null)
rm -f "$out_long"
printf 'h264 8-bit, %d frames: transcode %.2f s (%s), peak %s MiB\n' "$((10 * frames))" "${long_result[0]:-0}" \
  "${long_result[1]:-FAILED}" "${long_result[2]:-0}"

# The mode: the transcode, its validation and the publication.
mode_out="$build/transcode-bench-mode.mkv"
rm -f "$mode_out"
read -r mode_seconds mode_peak < <(time_and_peak "$build/worker/veltrane-worker" --video-transform \
  --input "$source_file" --output "$mode_out" --first-frame "$first" --end-frame "$((first + frames))" \
  --video-codec h264 --video-hardware software --video-bitrate-kbps 8000)
rm -f "$mode_out"
printf 'worker --video-transform, %d frames with validation: %s s (peak %s KiB)\n' "$frames" "$mode_seconds" "$mode_peak"
echo "targets: ratio <= 1.1 (aim 1.0); PSNR within 0.1 dB and SSIM within 0.001 of ffmpeg's; peak RSS of" \
  "FRAMES and 10 x FRAMES within 10%"
