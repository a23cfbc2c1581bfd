#!/usr/bin/env bash
# Recording repair (--raz-recover's engine) against one single-threaded
# decode of the same damaged file in the same run. Run by hand:
#   bench/recording_repair.sh [MINUTES] [LONG_MINUTES]
# Sources (made once under build/bench/, then given a DVB teletext stream and
# damaged in three places — video in a middle GOP, AAC, teletext — by the
# bench program through the tests' damage writer):
#   1. 60 s of 1080p25 H.264 (B-frames, closed GOPs) with one AAC and one LATM
#      AAC track, and the same with open GOPs, whose repair rebuilds the video;
#   2. 320x180 at 50 fps of the same layout, MINUTES (default 10) and
#      LONG_MINUTES (default 120; 0 skips it) long, one generated minute
#      joined with -f concat -c copy.
# The yardstick: `ffmpeg -threads 1 -i DAMAGED -map 0:v -map 0:a -f null -`.
# Targets: the scan at most 2.3 decodes, the whole repair without rebuild at
# most 3.5; with a rebuild at most 3.5 decodes plus 1.1 times
# `ffmpeg -i DAMAGED -c:v libx264 -preset veryfast -crf 18 -c:a copy -f mpegts OUT.ts`;
# peak RSS at most 3 times the decode's (with a rebuild, libx264's own
# buffers dominate: the encode's peak is printed beside it), and the long
# source's within 10% of the short one's. Wall ratios and CPU-time ratios are both printed: on a
# loaded machine the CPU ones are the steadier.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

minutes=${1:-10}
long_minutes=${2:-120}
build_bench veltrane-recording-repair-bench
program="$build/bench/veltrane-recording-repair-bench"

# make_layout FILE SIZE RATE SECONDS GOP [X264_PARAMS]: H.264 (x264 ultrafast,
# 2 B-frames) with one AAC track, and a second AAC track in LATM framing
# copied in beside it, made once.
make_layout() {
  local file=$1 size=$2 rate=$3 seconds=$4 gop=$5 params=${6:-open-gop=0}
  [ -s "$file" ] && return
  echo "making $file ($seconds s of $size H.264 at $rate fps, AAC and LATM AAC)..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=$rate" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" -map 0:v -map 1:a -ac 2 \
    -c:v libx264 -preset ultrafast -bf 2 -g "$gop" -x264-params "$params" -pix_fmt yuv420p \
    -c:a aac -b:a 128k -f mpegts "$file.video.ts"
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=660:sample_rate=48000" -t "$seconds" -ac 2 \
    -c:a aac -b:a 96k -mpegts_flags latm -f mpegts "$file.latm.ts"
  ffmpeg -nostdin -v error -y -i "$file.video.ts" -i "$file.latm.ts" -map 0:v -map 0:a -map 1:a -c copy \
    -f mpegts "$file.part"
  rm -f "$file.video.ts" "$file.latm.ts"
  mv "$file.part" "$file"
}

# make_joined FILE MINUTES: MINUTES copies of the 320x180 minute.
make_joined() {
  local file=$1 count=$2 minute="$build/repair-bench-180p-60s.ts"
  make_layout "$minute" 320x180 50 60 100
  [ -s "$file" ] && return
  echo "making $file ($count copies of one minute)..." >&2
  local list="$build/repair-bench-concat.txt"
  for _ in $(seq "$count"); do echo "file '$(basename "$minute")'"; done >"$list"
  ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -map 0 -c copy -f mpegts "$file.part"
  mv "$file.part" "$file"
}

# damaged SOURCE: the damaged copy of SOURCE, made once; its path.
damaged() {
  local out="${1%.ts}-damaged.ts"
  [ -s "$out" ] || "$program" damage "$1" "$out"
  echo "$out"
}

# timed COMMAND...: "wall user+system peak-KiB" of one run.
timed() {
  local report
  report=$(mktemp)
  /usr/bin/time -o "$report" -f '%e %U %S %M' "$@" >/dev/null 2>/dev/null || true
  awk '{ print $1, $2 + $3, $4 }' "$report"
  rm -f "$report"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# measure DAMAGED [rebuild]: one line of figures.
measure() {
  local source_file=$1 rebuild=${2:-} out="$build/repair-bench-out.ts"
  cat "$source_file" >/dev/null
  read -r decode_wall decode_cpu decode_kib < <(timed ffmpeg -nostdin -v error -threads 1 -i "$source_file" \
    -map 0:v -map 0:a -f null -)
  rm -f "$out" "$out.recovery.json"
  mapfile -t r < <("$program" repair "$source_file" "$out")
  rm -f "$out" "$out.recovery.json"
  local decode_mib
  decode_mib=$(awk -v k="$decode_kib" 'BEGIN { printf "%.1f", k / 1024 }')
  printf '%s: decode %.2f s (CPU %.2f s, peak %s MiB); scan %.2f s = %s decodes (CPU %s); repair %.2f s = %s decodes (CPU %s); peak %s MiB = %s x decode; rebuilt %s\n' \
    "$(basename "$source_file")" "$decode_wall" "$decode_cpu" "$decode_mib" "${r[1]}" \
    "$(ratio "${r[1]}" "$decode_wall")" "$(ratio "${r[3]}" "$decode_cpu")" "${r[0]}" \
    "$(ratio "${r[0]}" "$decode_wall")" "$(ratio "${r[2]}" "$decode_cpu")" "${r[4]}" \
    "$(ratio "${r[4]}" "$decode_mib")" "${r[5]}"
  if [ -n "$rebuild" ]; then
    read -r encode_wall encode_cpu encode_kib < <(timed ffmpeg -nostdin -v error -y -i "$source_file" -c:v libx264 \
      -preset veryfast -crf 18 -c:a copy -f mpegts "$out")
    rm -f "$out"
    printf '  rebuild budget 3.5 x decode + 1.1 x encode (%.2f s, CPU %.2f s, peak %.1f MiB): wall %s, CPU %s of the budget\n' \
      "$encode_wall" "$encode_cpu" "$(awk -v k="$encode_kib" 'BEGIN { print k / 1024 }')" \
      "$(awk -v a="${r[0]}" -v d="$decode_wall" -v e="$encode_wall" 'BEGIN { printf "%.2f", a / (3.5 * d + 1.1 * e) }')" \
      "$(awk -v a="${r[2]}" -v d="$decode_cpu" -v e="$encode_cpu" 'BEGIN { printf "%.2f", a / (3.5 * d + 1.1 * e) }')"
  fi
  last_peak=${r[4]}
}

closed="$build/repair-bench-1080p-closed.ts"
open="$build/repair-bench-1080p-open.ts"
make_layout "$closed" 1920x1080 25 60 50
make_layout "$open" 1920x1080 25 60 50 open-gop=1
measure "$(damaged "$closed")"
measure "$(damaged "$open")" rebuild

short="$build/repair-bench-180p-${minutes}min.ts"
make_joined "$short" "$minutes"
measure "$(damaged "$short")"
short_peak=$last_peak
if [ "$long_minutes" -gt 0 ]; then
  long="$build/repair-bench-180p-${long_minutes}min.ts"
  make_joined "$long" "$long_minutes"
  measure "$(damaged "$long")"
  echo "long/short peak RSS: $(ratio "$last_peak" "$short_peak")"
fi
echo "targets: scan <= 2.3 decodes; repair <= 3.5 decodes (rebuild: <= 1.00 of its budget); peak <= 3 x decode; long peak within 10% of short"
