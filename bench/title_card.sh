#!/usr/bin/env bash
# Title cards against FFmpeg making the same faded clip. Run by hand:
#   bench/title_card.sh
# A generated 1080p25 H.264 reference and a 1920x1080 BGRA picture (made once
# under build/bench/); in one run
#   veltrane-worker --create-title ... --duration 10 --fade-in 1 --fade-out 1
#   (its decoding check included)
#     vs ffmpeg -f rawvideo -pix_fmt bgra -video_size 1920x1080 -framerate 25 -stream_loop -1 -i card.bgra -t 10
#        -vf "fade=t=in:d=1,fade=t=out:st=9:d=1,format=yuv420p" -c:v libx264 -bf 0
#        -x264-params keyint=250:min-keyint=250:scenecut=0:repeat-headers=1 out.mkv
# and a 60 s card's peak resident memory. Targets: wall-time ratio at most 1.3
# (aim 1.1), peak-RSS ratio at most 1.5, the 60 s card's peak within 10% of
# the 10 s card's.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

use_built_worker

reference="$build/title-bench-reference.mkv"
make_h264_source "$reference" 2 ultrafast
picture="$build/title-bench-card.bgra"
if [ ! -s "$picture" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v 1 -pix_fmt bgra \
    -f rawvideo "$picture.part"
  mv "$picture.part" "$picture"
fi
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

ours="$build/title-bench-ours.mkv" theirs="$build/title-bench-ffmpeg.mkv"
# card SECONDS: sets `args` to the worker's command line of a card of SECONDS seconds.
card() {
  args=("$worker" --create-title --reference "$reference" --bgra "$picture" --width 1920 --height 1080 \
    --output "$ours" --duration "$1" --fade-in 1 --fade-out 1 --description "Bench card")
}
card 1
"${args[@]}" | grep -q PASSED || { echo "the title card did not pass" >&2; exit 1; }
card 10
read -r w_time w_peak < <(time_and_peak "${args[@]}")
read -r f_time f_peak < <(time_and_peak ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra \
  -video_size 1920x1080 -framerate 25 -stream_loop -1 -i "$picture" -t 10 \
  -vf "fade=t=in:d=1,fade=t=out:st=9:d=1,format=yuv420p" -c:v libx264 -bf 0 \
  -x264-params keyint=250:min-keyint=250:scenecut=0:repeat-headers=1 "$theirs")
card 60
read -r l_time l_peak < <(time_and_peak "${args[@]}")
printf '10 s card: --create-title %.2f s, peak %s KiB; ffmpeg %.2f s, peak %s KiB; ratios time %s memory %s\n' \
  "$w_time" "$w_peak" "$f_time" "$f_peak" "$(ratio "$w_time" "$f_time")" "$(ratio "$w_peak" "$f_peak")"
printf '60 s card: --create-title %.2f s, peak %s KiB; peak ratio to the 10 s card %s\n' "$l_time" "$l_peak" \
  "$(ratio "$l_peak" "$w_peak")"
rm -f "$ours" "$theirs"
echo "targets: time ratio <= 1.3 (aim 1.1), memory ratio <= 1.5, 60 s / 10 s peak within 0.9 .. 1.1"
