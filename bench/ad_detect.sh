#!/usr/bin/env bash
# Commercial-break detection against FFmpeg reducing the same pictures to grey
# 160x90. Run by hand:
#   bench/ad_detect.sh [SECONDS]
# Makes (once, under build/bench/) the SECONDS-second (default 600) 1080p
# H.264 Matroska source of make_h264_source, then prints for
# `veltrane-worker --ad-detect` (from frame 0; progress lines to /dev/null) and
# `--ad-calibrate` over the whole file, each against
# `ffmpeg -i SRC -map 0:v:0 -vf scale=160:90,format=gray -f null -`:
# the ratio of wall times and of CPU times (user + system; target at most 1.0;
# on a loaded machine the CPU ratio is the steadier figure) and the peak RSS of
# both (target: the worker's at most FFmpeg's plus 64 bytes per analysed
# frame). Then, on the H.264 + stereo AAC source of make_h264_aac_source,
# `--ad-detect --audio-channel-detection 1` against
# `ffmpeg -i SRC -map 0:v:0 -vf scale=160:90,format=gray -map 0:a:0 -f null -`
# (targets: ratio at most 1.0; peak RSS at most FFmpeg's plus 128 bytes per
# frame), and `--ad-detect-project` with the same options from an empty index
# cache against that scan alone (the project mode decodes the pictures once
# more for the frame index it saves the frame count from). With LONG=1 also the
# peak RSS of both on a 2-hour source made by concatenating copies of the
# SECONDS source.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-600}
use_built_worker
source_file="$build/ad-detect-1080p-${seconds}s.mkv"
make_h264_source "$source_file" "$seconds" veryfast
use_bench_caches ad-detect-cache

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# FFmpeg's side of a comparison: what follows `ffmpeg -i SRC` before `-f null -`.
reference=(-map 0:v:0 -vf scale=160:90,format=gray)
# The worker's allowance over FFmpeg's peak, in bytes per frame.
per_frame=64

# compare LABEL FRAMES FILE WORKER-ARGUMENTS...: one line of ratios and memory.
compare() {
  local label=$1 frames=$2 file=$3
  shift 3
  cat "$file" >/dev/null
  local ours theirs allowance
  ours=$(measure "$worker" "$@")
  theirs=$(measure ffmpeg -nostdin -v error -i "$file" "${reference[@]}" -f null -)
  read -r our_wall our_cpu our_peak <<<"$ours"
  read -r their_wall their_cpu their_peak <<<"$theirs"
  allowance=$(awk -v k="$their_peak" -v n="$frames" -v b="$per_frame" \
    'BEGIN { printf "%.1f", (k * 1024 + b * n) / 1048576 }')
  printf '%s: wall %.2f s / ffmpeg %.2f s = %s, CPU %.2f s / %.2f s = %s (targets at most 1.0)\n' "$label" \
    "$our_wall" "$their_wall" "$(ratio "$our_wall" "$their_wall")" "$our_cpu" "$their_cpu" \
    "$(ratio "$our_cpu" "$their_cpu")"
  printf '  peak RSS worker %s MiB, ffmpeg %s MiB (target at most %s MiB)\n' "$(mib "$our_peak")" \
    "$(mib "$their_peak")" "$allowance"
}

frames=$((seconds * 25))
compare "--ad-detect (${seconds} s)" "$frames" "$source_file" --ad-detect --input "$source_file" --start-frame 0 \
  --scene-threshold 0.3 --black-detection 1 --scene-detection 1
compare "--ad-calibrate (${seconds} s)" "$frames" "$source_file" --ad-calibrate --input "$source_file" \
  --first-frame 0 --end-frame "$frames" --region 0.1,0.1,0.1,0.1 --ip-only 0

audio_source="$build/ad-detect-audio-1080p-${seconds}s.mkv"
make_h264_aac_source "$audio_source" "$seconds"
audio_options=(--scene-threshold 0.3 --black-detection 1 --scene-detection 1 --audio-channel-detection 1)
reference=(-map 0:v:0 -vf scale=160:90,format=gray -map 0:a:0)
per_frame=128
compare "--ad-detect --audio-channel-detection 1 (${seconds} s)" "$frames" "$audio_source" --ad-detect \
  --input "$audio_source" --start-frame 0 "${audio_options[@]}"

# The project mode from an empty index cache against the scan alone.
project_folder=$(mktemp -d)
scan=$(measure "$worker" --ad-detect --input "$audio_source" --start-frame 0 "${audio_options[@]}")
use_bench_caches ad-detect-project-cache
rm -rf "${LOCALAPPDATA:?}"/*
project=$(measure "$worker" --ad-detect-project --input "$audio_source" --project "$project_folder/breaks.vproj" \
  "${audio_options[@]}")
[ -s "$project_folder/breaks.vproj" ] || echo "the project was not saved" >&2
rm -rf "$project_folder"
read -r scan_wall scan_cpu scan_peak <<<"$scan"
read -r project_wall project_cpu project_peak <<<"$project"
printf -- '--ad-detect-project, no cached index (%s s): wall %.2f s / scan alone %.2f s = %s, CPU %.2f s / %.2f s = %s\n' \
  "$seconds" "$project_wall" "$scan_wall" "$(ratio "$project_wall" "$scan_wall")" "$project_cpu" "$scan_cpu" \
  "$(ratio "$project_cpu" "$scan_cpu")"
printf '  peak RSS project %s MiB, scan %s MiB\n' "$(mib "$project_peak")" "$(mib "$scan_peak")"
use_bench_caches ad-detect-cache
reference=(-map 0:v:0 -vf scale=160:90,format=gray)
per_frame=64

if [ "${LONG:-0}" = 1 ]; then
  long="$build/ad-detect-1080p-120min.mkv"
  if [ ! -s "$long" ]; then
    echo "making $long (copies of the ${seconds} s source)..." >&2
    list="$build/ad-detect-concat.txt"
    for _ in $(seq $(((7200 + seconds - 1) / seconds))); do echo "file '$(basename "$source_file")'"; done >"$list"
    ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -map 0 -c copy -t 7200 "$long.part.mkv"
    mv "$long.part.mkv" "$long"
  fi
  compare "--ad-detect (2 hours)" 180000 "$long" --ad-detect --input "$long" --start-frame 0 \
    --scene-threshold 0.3 --black-detection 1 --scene-detection 1
fi
