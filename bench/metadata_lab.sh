#!/usr/bin/env bash
# HEVC extraction and the container inventory against FFmpeg. Run by hand:
#   bench/metadata_lab.sh [SECONDS]
# On generated 1080p25 HEVC Matroska sources of SECONDS (default 10) and
# 10 x SECONDS seconds (made once under build/bench/), in one run:
#   veltrane-cli extract-hevc --input SRC --output OUT.hevc
#     vs ffmpeg -i SRC -map 0:v:0 -c copy -bsf:v hevc_mp4toannexb -f hevc OUT.hevc
#   veltrane-cli metadata-lab --container --input SRC   (no decode limit)
#     vs ffmpeg -i SRC -map 0:v:0 -f null -
# The inventory's fixed Main10 encoder probe (the same on any input) is timed
# apart, on a 64x64 five-frame file. Prints wall times, their ratios (target at
# most 1.1 each) and the peak anonymous resident memory (RssAnon: the mapped
# and read file pages belong to the page cache) of both lengths (target: within
# 10% of each other).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-10}
use_built_cli metadata-lab

# peak_rss_anon COMMAND...: the largest RssAnon (KiB) seen while COMMAND runs, polled every 10 ms.
peak_rss_anon() {
  "$@" >/dev/null 2>&1 &
  local pid=$! peak=0 value
  while kill -0 "$pid" 2>/dev/null; do
    value=$(awk '/^RssAnon:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$value" ] && [ "$value" -gt "$peak" ] && peak=$value
    sleep 0.01
  done
  wait "$pid" || true
  echo "$peak"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

tiny="$build/metadata-lab-tiny.mkv"
[ -s "$tiny" ] || "$cli" metadata-lab --generate-mkv "$tiny" >/dev/null
read -r probe_time _ < <(time_and_peak "$cli" metadata-lab --container --input "$tiny")
echo "encoder probe and start-up (64x64 five-frame input): ${probe_time} s"

declare -A anon
for length in "$seconds" $((seconds * 10)); do
  source_file="$build/metadata-lab-${length}s.mkv"
  make_hevc_source "$source_file" "$length"
  cat "$source_file" >/dev/null  # every run reads from the page cache
  ours="$build/metadata-lab-ours.hevc" theirs="$build/metadata-lab-ffmpeg.hevc"
  rm -f "$ours" "$theirs"
  read -r e_time e_peak < <(time_and_peak "$cli" extract-hevc --input "$source_file" --output "$ours")
  read -r f_time f_peak < <(time_and_peak ffmpeg -nostdin -v error -y -i "$source_file" -map 0:v:0 -c copy \
    -bsf:v hevc_mp4toannexb -f hevc "$theirs")
  cmp -s "$ours" "$theirs" || { echo "extraction differs from ffmpeg's" >&2; exit 1; }
  read -r i_time i_peak < <(time_and_peak "$cli" metadata-lab --container --input "$source_file")
  read -r d_time d_peak < <(time_and_peak ffmpeg -nostdin -v error -i "$source_file" -map 0:v:0 -f null -)
  e_anon=$(peak_rss_anon "$cli" extract-hevc --input "$source_file" --output "$ours")
  i_anon=$(peak_rss_anon "$cli" metadata-lab --container --input "$source_file")
  anon[$length]="$e_anon $i_anon"
  printf '%ss: extract-hevc %.2f s (peak %s KiB) vs ffmpeg %.2f s (%s KiB): ratio %s\n' "$length" "$e_time" \
    "$e_peak" "$f_time" "$f_peak" "$(ratio "$e_time" "$f_time")"
  printf '%ss: metadata-lab --container %.2f s (peak %s KiB) vs ffmpeg -f null %.2f s (%s KiB): ratio %s;' \
    "$length" "$i_time" "$i_peak" "$d_time" "$d_peak" "$(ratio "$i_time" "$d_time")"
  printf ' without the probe %s\n' "$(ratio "$(awk -v a="$i_time" -v b="$probe_time" 'BEGIN { print a - b }')" "$d_time")"
  printf '%ss: RssAnon peak extract-hevc %s KiB, inventory %s KiB\n' "$length" "$e_anon" "$i_anon"
  rm -f "$ours" "$theirs"
done
read -r e1 i1 <<<"${anon[$seconds]}"
read -r e10 i10 <<<"${anon[$((seconds * 10))]}"
echo "RssAnon ratios (10x / 1x): extract-hevc $(ratio "$e10" "$e1"), inventory $(ratio "$i10" "$i1")"
echo "targets: time ratios <= 1.1; RssAnon ratios within 0.9 .. 1.1"
