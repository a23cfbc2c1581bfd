#!/usr/bin/env bash
# The loudness scan against FFmpeg's own ebur128 meter on the same files. Run by hand:
#   bench/loudness.sh [SECONDS]
# Makes (once, under build/bench/) the SECONDS-second (default 600) 1080p H.264
# + 48 kHz stereo AAC Matroska source and a 5.1 AC-3 MPEG-TS source, then
# prints for each: the best of RUNS (default 3) wall times of
# `veltrane-worker --audio-loudness` against
# `ffmpeg -map 0:a:0 -af ebur128=peak=true -f null -` (target at most 1.0),
# the agreement of integrated loudness and loudness range (within 0.1 LU) and
# true peak (within 0.1 dB) with FFmpeg's summary, and both peak RSS figures
# (target: the worker's no higher). With LONG=1 (the default) also the peak
# RSS on the 2-hour source (target: no higher than for SECONDS) and the time of
# `--ranges-us 0:60000000` there against the whole scan (target at most 1/50).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-600}
use_built_worker
mkv="$build/export-bench-1080p-${seconds}s.mkv"
make_h264_aac_source "$mkv" "$seconds"
ts="$build/loudness-ac3-5.1-${seconds}s.ts"
make_ac3_surround_source "$ts" "$seconds"

# best_seconds COMMAND...: the best of RUNS wall times of COMMAND.
best_seconds() {
  local best= line seconds
  for _ in $(seq "${RUNS:-3}"); do
    line=$(time_and_peak "$@")
    seconds=${line% *}
    if faster "$seconds" "$best"; then best=$seconds; fi
  done
  echo "$best"
}

peak_mib() { awk -v k="$(time_and_peak "$@" | cut -d' ' -f2)" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
field() { echo "$1" | grep -o "\"$2\":[^,}]*" | cut -d: -f2; }
summary() { echo "$1" | sed -n "/Summary:/,\$p" | grep -o "$2: *-\?[0-9.]*" | tail -1 | awk '{ print $NF }'; }
difference() { awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; printf "%.3f", (d < 0 ? -d : d) }'; }

for file in "$mkv" "$ts"; do
  cat "$file" >/dev/null
  meter=(ffmpeg -nostdin -v info -i "$file" -map 0:a:0 -af ebur128=peak=true -f null -)
  ours=$(best_seconds "$worker" --audio-loudness --input "$file")
  theirs=$(best_seconds "${meter[@]}")
  report=$("$worker" --audio-loudness --input "$file" | tail -n 1)
  reference=$("${meter[@]}" 2>&1 >/dev/null)
  printf '%s:\n' "$(basename "$file")"
  printf '  worker %.3f s / ffmpeg ebur128 %.3f s = %s (target at most 1.0)\n' "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
  printf '  integrated %s / %s LUFS (|d| %s), range %s / %s LU (|d| %s), true peak %s / %s dBTP (|d| %s) (targets 0.1)\n' \
    "$(field "$report" integrated_lufs)" "$(summary "$reference" I)" \
    "$(difference "$(field "$report" integrated_lufs)" "$(summary "$reference" I)")" \
    "$(field "$report" loudness_range_lu)" "$(summary "$reference" LRA)" \
    "$(difference "$(field "$report" loudness_range_lu)" "$(summary "$reference" LRA)")" \
    "$(field "$report" true_peak_dbtp)" "$(summary "$reference" Peak)" \
    "$(difference "$(field "$report" true_peak_dbtp)" "$(summary "$reference" Peak)")"
  printf '  peak RSS worker %s MiB, ffmpeg %s MiB\n' "$(peak_mib "$worker" --audio-loudness --input "$file")" \
    "$(peak_mib "${meter[@]}")"
done

if [ "${LONG:-1}" = 1 ]; then
  long="$build/export-bench-1080p-120min.mkv"
  make_long_h264_aac_source "$long" 120
  cat "$long" >/dev/null
  whole=$(time_and_peak "$worker" --audio-loudness --input "$long")
  minute=$(best_seconds "$worker" --audio-loudness --input "$long" --ranges-us 0:60000000)
  printf '2 hours: peak RSS worker %s MiB (%s s source: %s MiB)\n' \
    "$(awk -v k="${whole#* }" 'BEGIN { printf "%.1f", k / 1024 }')" "$seconds" \
    "$(peak_mib "$worker" --audio-loudness --input "$mkv")"
  printf '2 hours: first minute %.3f s / whole %.3f s = %s (target at most 0.020)\n' "$minute" "${whole% *}" \
    "$(ratio "$minute" "${whole% *}")"
fi
