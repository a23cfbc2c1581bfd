#!/usr/bin/env bash
# The primary audio transform against FFmpeg's own re-encode of the first
# audio stream with every other stream copied. Run by hand:
#   bench/audio_transform.sh [SECONDS [LONG_MINUTES]]
# Makes 1080p25 H.264 sources of SECONDS seconds (default 600) once under
# build/bench/, one with 48 kHz stereo AAC and one with 5.1 AAC, and times:
#   1. --audio-transform --codec aac --bitrate 192000 --gain-db -6 against
#      ffmpeg -c:a:0 aac -b:a:0 192k -filter:a:0 volume=-6dB;
#   2. --codec mp2 --channels 2 --sample-rate 44100 on the 5.1 source against
#      ffmpeg -c:a:0 mp2 -ac:a:0 2 -ar:a:0 44100;
#   3. the library call with -6 dB and 3 s fades in and out against
#      ffmpeg -filter:a:0 volume=-6dB,afade=t=in:d=3,afade=t=out:st=D-3:d=3.
# Prints the medians of three alternating runs: wall and CPU seconds of both,
# the wall-time ratio (target at most 1.1, aim 1.0) and the peak RSS of the
# transform (target under 100 MB), then
# the peak RSS of case 1 on a LONG_MINUTES source (default 120; 0 skips it),
# which must be no higher than for SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-600}
long_minutes=${2:-120}
use_built_worker
build_bench veltrane-audio-transform-bench
bench_program="$build/bench/veltrane-audio-transform-bench"

stereo="$build/audio-bench-1080p-${seconds}s.mkv"
surround="$build/audio-bench-1080p-51-${seconds}s.mkv"
make_h264_aac_source "$stereo" "$seconds"
make_h264_aac51_source "$surround" "$seconds"
cat "$stereo" "$surround" >/dev/null

# measured COMMAND...: "wall cpu peak-KiB" of one run (output dropped; a
# failing run prints FAILED instead).
measured() {
  local report status=0
  report=$(mktemp)
  /usr/bin/time -o "$report" -f '%e %U %S %M' "$@" >/dev/null 2>/dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAILED 0 0"
  else
    tail -n 1 "$report" | awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }'
  fi
  rm -f "$report"
}

# compare LABEL "OURS..." "FFMPEG...": three alternating runs of each (ours
# first, each output removed after), the median figures and the ratio of the
# median wall and CPU times (the machine may be shared).
out_ours="$build/audio-bench-ours.mkv"
out_ffmpeg="$build/audio-bench-ffmpeg.mkv"
compare() {
  local label=$1 run ow=() oc=() op=() fw=() fc=() fp=() w c p
  for run in 1 2 3; do
    rm -f "$out_ours" "$out_ffmpeg"
    read -r w c p < <(eval "measured $2")
    [ "$w" = FAILED ] && { echo "$label: transform FAILED"; return; }
    ow+=("$w"); oc+=("$c"); op+=("$p")
    read -r w c p < <(eval "measured $3")
    fw+=("$w"); fc+=("$c"); fp+=("$p")
  done
  rm -f "$out_ours" "$out_ffmpeg"
  w=$(median "${ow[@]}"); c=$(median "${oc[@]}"); p=$(median "${op[@]}")
  local w2 c2 p2
  w2=$(median "${fw[@]}"); c2=$(median "${fc[@]}"); p2=$(median "${fp[@]}")
  printf '%s: transform %s s wall, %s s CPU, peak %.1f MiB; ffmpeg %s s wall, %s s CPU, peak %.1f MiB; ' \
    "$label" "$w" "$c" "$(awk -v k="$p" 'BEGIN { print k / 1024 }')" "$w2" "$c2" \
    "$(awk -v k="$p2" 'BEGIN { print k / 1024 }')"
  awk -v a="$w" -v b="$w2" -v c="$c" -v d="$c2" 'BEGIN { printf "wall ratio %.3f, CPU ratio %.3f\n", a / b, c / d }'
}

ffmpeg_copy="ffmpeg -nostdin -v error -y"
compare "aac 192k -6 dB, ${seconds} s stereo" \
  "\"$worker\" --audio-transform --input \"$stereo\" --output \"$out_ours\" --codec aac --bitrate 192000 --gain-db -6" \
  "$ffmpeg_copy -i \"$stereo\" -map 0 -c copy -c:a:0 aac -b:a:0 192k -filter:a:0 volume=-6dB \"$out_ffmpeg\""
compare "mp2 stereo 44.1 kHz from 5.1, ${seconds} s" \
  "\"$worker\" --audio-transform --input \"$surround\" --output \"$out_ours\" --codec mp2 --channels 2 --sample-rate 44100" \
  "$ffmpeg_copy -i \"$surround\" -map 0 -c copy -c:a:0 mp2 -ac:a:0 2 -ar:a:0 44100 \"$out_ffmpeg\""
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$stereo")
fade_out_start=$(awk -v d="$duration" 'BEGIN { printf "%.6f", d - 3 }')
compare "aac 192k -6 dB with 3 s fades, ${seconds} s stereo" \
  "\"$bench_program\" \"$stereo\" \"$out_ours\" -6 3" \
  "$ffmpeg_copy -i \"$stereo\" -map 0 -c copy -c:a:0 aac -b:a:0 192k -filter:a:0 volume=-6dB,afade=t=in:d=3,afade=t=out:st=$fade_out_start:d=3 \"$out_ffmpeg\""

if [ "$long_minutes" -gt 0 ]; then
  long="$build/export-bench-1080p-${long_minutes}min.mkv"
  make_long_h264_aac_source "$long" "$long_minutes"
  rm -f "$out_ours"
  read -r lw lc lp < <(measured "$worker" --audio-transform --input "$long" --output "$out_ours" --codec aac \
    --bitrate 192000 --gain-db -6)
  rm -f "$out_ours"
  printf 'aac 192k -6 dB, %s min: transform %s s wall, %s s CPU, peak %.1f MiB\n' "$long_minutes" "$lw" "$lc" \
    "$(awk -v k="$lp" 'BEGIN { print k / 1024 }')"
fi
echo "targets: wall ratio <= 1.1 (aim 1.0); peak RSS under 100 MB, and no higher for the long source"
