#!/usr/bin/env bash
# The decoded-PCM report, the waveform report and paced playback against
# FFmpeg on the same source. Run by hand:
#   bench/audio_reports.sh [SECONDS]
# Makes (once, under build/bench/) the SECONDS-second (default 600) 1080p H.264
# + 48 kHz stereo AAC Matroska source and, with the page cache warm, prints the
# best of RUNS (default 3) wall and CPU (user + system) times of
#   `veltrane-cli audio-pcm --input SRC` against
#   `ffmpeg -i SRC -map 0:a:0 -ac 2 -f s16le OUT`, and
#   `veltrane-worker --audio-waveform` over the whole source in 2000 buckets against
#   `ffmpeg -i SRC -map 0:a:0 -ac 1 -f s16le OUT`
# (target: wall ratio at most 1.0; on a loaded machine the CPU ratio is the
# steadier figure), the peak RSS of each (target: ours no higher), and
# `--play-audio` of 10 s from the middle through VELTRANE_AUDIO_DEVICE=null
# against `ffmpeg -re -ss S -t 10 -i SRC -map 0:a:0 -f null -` (target: wall
# ratio 1.0 to 1.02, CPU time at most FFmpeg's). With LONG=1 (the default)
# also the peak RSS of both reports on the 2-hour source (target: no higher
# than for SECONDS).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-600}
use_built_cli audio-reports
use_built_worker
src="$build/export-bench-1080p-${seconds}s.mkv"
make_h264_aac_source "$src" "$seconds"
out="$build/audio-reports.s16le"
trap 'rm -f "$out"' EXIT


# best COMMAND...: "wall cpu peak-KiB" of the run with the best wall time of RUNS.
best() {
  local best= line
  for _ in $(seq "${RUNS:-3}"); do
    line=$(measure "$@")
    if [ -z "$best" ] || faster "${line%% *}" "${best%% *}"; then best=$line; fi
  done
  echo "$best"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# compare LABEL "ours" "theirs": one line of ratios and memory.
compare() {
  local label=$1 ours=($2) theirs=($3)
  printf '%s: wall %.2f / %.2f s = %s, CPU %.2f / %.2f s = %s, peak RSS %s / %s MiB\n' "$label" \
    "${ours[0]}" "${theirs[0]}" "$(ratio "${ours[0]}" "${theirs[0]}")" \
    "${ours[1]}" "${theirs[1]}" "$(ratio "${ours[1]}" "${theirs[1]}")" \
    "$(mib "${ours[2]}")" "$(mib "${theirs[2]}")"
}

end_us=$((seconds * 1000000))
pcm=("$cli" audio-pcm --input "$src")
pcm_ffmpeg=(ffmpeg -nostdin -v error -y -i "$src" -map 0:a:0 -ac 2 -f s16le "$out")
waveform=("$worker" --audio-waveform --input "$src" --start-us 0 --end-us "$end_us" --buckets 2000)
waveform_ffmpeg=(ffmpeg -nostdin -v error -y -i "$src" -map 0:a:0 -ac 1 -f s16le "$out")

cat "$src" >/dev/null
echo "$(basename "$src"), our figures / FFmpeg's (targets: wall and CPU ratios at most 1.0, RSS no higher):"
compare "  audio-pcm" "$(best "${pcm[@]}")" "$(best "${pcm_ffmpeg[@]}")"
compare "  --audio-waveform" "$(best "${waveform[@]}")" "$(best "${waveform_ffmpeg[@]}")"

start=$((seconds / 2))
play=(env VELTRANE_AUDIO_DEVICE=null "$worker" --play-audio --input "$src" --start-us "$((start * 1000000))"
  --end-us "$(((start + 10) * 1000000))")
play_ffmpeg=(ffmpeg -nostdin -v error -re -ss "$start" -t 10 -i "$src" -map 0:a:0 -f null -)
echo "10 s played from ${start} s (targets: wall ratio 1.0 to 1.02, CPU ratio at most 1.0):"
compare "  --play-audio (null sink)" "$(measure "${play[@]}")" "$(measure "${play_ffmpeg[@]}")"

if [ "${LONG:-1}" = 1 ]; then
  long="$build/export-bench-1080p-120min.mkv"
  make_long_h264_aac_source "$long" 120
  cat "$long" >/dev/null
  long_pcm=($(measure "$cli" audio-pcm --input "$long"))
  long_waveform=($(measure "$worker" --audio-waveform --input "$long" --start-us 0 --end-us 7200000000 --buckets 2000))
  printf '2 hours (target: peak RSS no higher than for %s s): audio-pcm %s MiB, --audio-waveform %s MiB\n' \
    "$seconds" "$(mib "${long_pcm[2]}")" "$(mib "${long_waveform[2]}")"
fi
