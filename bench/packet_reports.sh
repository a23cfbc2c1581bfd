#!/usr/bin/env bash
# The packet reports against ffprobe listing the same packets. Run by hand:
#   bench/packet_reports.sh [SECONDS]
# Makes a SECONDS-second 1080p25 H.264 + AAC Matroska source (default 600) and
# the same remuxed into MPEG-TS under build/bench/, reads each once to warm the
# page cache, then prints for each file the best of RUNS (default 3) wall times
# of `av-drift` and `audio-select` (the middle minute) against
# `ffprobe -show_packets` (targets at most 0.8), of `audio-timing` (8 packets)
# against ffprobe reading the first 8 audio packets (target at most 1.0), and
# the peak RSS of `av-drift` and ffprobe (target: av-drift no higher). With
# LONG=1 it also prints av-drift's peak RSS on a 2-hour source (target: no
# higher than on the short one).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-600}
use_built_cli packet-reports
mkv="$build/export-bench-1080p-${seconds}s.mkv"
make_h264_aac_source "$mkv" "$seconds"
ts="$build/packet-reports-1080p-${seconds}s.ts"
[ -s "$ts" ] || ffmpeg -nostdin -v error -y -i "$mkv" -map 0 -c copy "$ts"

# best_seconds COMMAND...: the best of RUNS wall times of COMMAND, output discarded.
best_seconds() {
  local best= start seconds
  for _ in $(seq "${RUNS:-3}"); do
    start=$(now)
    "$@" >/dev/null 2>&1 || true
    seconds=$(seconds_since "$start")
    if faster "$seconds" "$best"; then best=$seconds; fi
  done
  echo "$best"
}

# peak_mib COMMAND...: the peak resident memory of one run of COMMAND, in MiB.
peak_mib() {
  local kib
  kib=$(time_and_peak "$@" | cut -d' ' -f2)
  awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

for file in "$mkv" "$ts"; do
  cat "$file" >/dev/null
  timing=$("$cli" audio-timing --input "$file" --max-packets 1)
  num=$(echo "$timing" | grep -o '"time_base_num":[0-9]*' | cut -d: -f2)
  den=$(echo "$timing" | grep -o '"time_base_den":[0-9]*' | cut -d: -f2)
  first=$(echo "$timing" | grep -o '"pts":-\?[0-9]*' | head -1 | cut -d: -f2)
  # The middle minute in the audio stream's time base.
  start=$(awk -v f="$first" -v s="$seconds" -v n="$num" -v d="$den" 'BEGIN { printf "%d", f + (s / 2 - 30) * d / n }')
  end=$(awk -v f="$first" -v s="$seconds" -v n="$num" -v d="$den" 'BEGIN { printf "%d", f + (s / 2 + 30) * d / n }')

  ffprobe_all=$(best_seconds ffprobe -v error -show_packets "$file")
  drift=$(best_seconds "$cli" av-drift --input "$file")
  select=$(best_seconds "$cli" audio-select --input "$file" --video-start-pts "$start" --video-end-pts "$end")
  ffprobe_8=$(best_seconds ffprobe -v error -select_streams a:0 -show_packets -read_intervals '%+#8' "$file")
  timing8=$(best_seconds "$cli" audio-timing --input "$file" --max-packets 8)
  printf '%s:\n' "$(basename "$file")"
  printf '  av-drift %.3f s / ffprobe %.3f s = %s (target at most 0.8)\n' "$drift" "$ffprobe_all" "$(ratio "$drift" "$ffprobe_all")"
  printf '  audio-select %.3f s / ffprobe %.3f s = %s (target at most 0.8)\n' "$select" "$ffprobe_all" \
    "$(ratio "$select" "$ffprobe_all")"
  printf '  audio-timing %.3f s / ffprobe 8 packets %.3f s = %s (target at most 1.0)\n' "$timing8" "$ffprobe_8" \
    "$(ratio "$timing8" "$ffprobe_8")"
  printf '  peak RSS av-drift %s MiB, ffprobe %s MiB\n' "$(peak_mib "$cli" av-drift --input "$file")" \
    "$(peak_mib ffprobe -v error -show_packets "$file")"
done

if [ "${LONG:-0}" = 1 ]; then
  long="$build/export-bench-1080p-120min.mkv"
  make_long_h264_aac_source "$long" 120
  cat "$long" >/dev/null
  printf 'peak RSS av-drift, 2 hours: %s MiB\n' "$(peak_mib "$cli" av-drift --input "$long")"
fi
