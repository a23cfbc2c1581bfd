#!/usr/bin/env bash
# Elementary-stream demultiplex and Dolby E carrier restore against FFmpeg
# doing the same copy. Run by hand:
#   bench/demultiplex.sh [SECONDS]
# Sources (made once under build/bench/): a 1080p25 H.264 + AAC Matroska file
# of 10 minutes and of 2 hours (make_h264_aac_source, make_long_h264_aac_source),
# or of SECONDS only when given; and SMPTE 337M Dolby E carriers of 15,000
# and 180,000 bursts (10 minutes and 2 hours at 25 bursts a second: the
# 5-burst fixture of veltrane-cli make-dolby-e-fixture repeated, 3840
# bytes a burst), each bridged
# to Matroska by veltrane-cli copy-mkv.
# For each it prints wall time, CPU time (user + system) and peak resident
# memory of
#   veltrane-worker --verify-output false --demultiplex --input SRC --output film.h264
#     (film-audio1.aac beside it; read-back included)
#   ffmpeg -i SRC -map 0:v -c copy -bsf:v h264_mp4toannexb V.h264 -map 0:a -c copy A.aac
# and
#   veltrane-worker --verify-output false --demultiplex --input BRIDGE.mkv --output OUT.s337m
#   ffmpeg -i BRIDGE.mkv -map 0:a:0 -c copy -f data OUT
# with their ratios. BURSTS="15000 180000" chooses the carriers alone. Targets: demultiplex time and memory ratios at most 1.5
# (aim 1.0); restore time ratio at most 2 (the written carrier is read once
# more), and the 2-hour restore's peak within 10% of the 10-minute one's.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

use_built_worker
build_bench veltrane-cli
cli="$build/cli/veltrane-cli"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# report LABEL WORKER_MEASURE FFMPEG_MEASURE: one line of figures and ratios.
report() {
  local label=$1 w_wall w_cpu w_rss f_wall f_cpu f_rss
  read -r w_wall w_cpu w_rss <<<"$2"
  read -r f_wall f_cpu f_rss <<<"$3"
  printf '%s: worker %.2f s (cpu %.2f s, peak %s MiB); ffmpeg %.2f s (cpu %.2f s, peak %s MiB); ratios wall %s cpu %s memory %s\n' \
    "$label" "$w_wall" "$w_cpu" "$(mib "$w_rss")" "$f_wall" "$f_cpu" "$(mib "$f_rss")" \
    "$(ratio "$w_wall" "$f_wall")" "$(ratio "$w_cpu" "$f_cpu")" "$(ratio "$w_rss" "$f_rss")"
}

sources=()
if [ $# -gt 0 ]; then
  sources+=("$build/demux-bench-1080p-$1s.mkv")
  make_h264_aac_source "${sources[0]}" "$1"
else
  sources+=("$build/export-bench-1080p-600s.mkv" "$build/export-bench-1080p-120min.mkv")
  make_h264_aac_source "${sources[0]}" 600
  make_long_h264_aac_source "${sources[1]}" 120
fi
out="$build/demux-bench-out"
mkdir -p "$out"
for source_file in "${sources[@]}"; do
  cat "$source_file" >/dev/null  # both runs read from the page cache where it fits
  rm -f "$out"/*
  worker_figures=$(measure "$worker" --verify-output false --demultiplex --input "$source_file" --output "$out/film.h264")
  grep -q '"status":"PASSED"' < <("$worker" --verify-output false --demultiplex --input "$source_file" \
    --output "$out/film.h264") || { echo "demultiplex did not pass" >&2; exit 1; }
  rm -f "$out"/*
  ffmpeg_figures=$(measure ffmpeg -nostdin -v error -y -i "$source_file" -map 0:v -c copy -bsf:v h264_mp4toannexb \
    "$out/V.h264" -map 0:a -c copy "$out/A.aac")
  rm -f "$out"/*
  report "$(basename "$source_file") demultiplex" "$worker_figures" "$ffmpeg_figures"
done

bursts_list=(15000 180000)
[ $# -gt 0 ] && bursts_list=(15000)
[ -n "${BURSTS:-}" ] && read -r -a bursts_list <<<"$BURSTS"
restore_peaks=()
for bursts in "${bursts_list[@]}"; do
  carrier="$build/demux-bench-$bursts.s337m" bridge="$build/demux-bench-$bursts-bridge.mkv"
  if [ ! -s "$bridge" ]; then
    echo "making $carrier and $bridge ($bursts bursts)..." >&2
    "$cli" make-dolby-e-fixture --output "$out/five.s337m" >/dev/null
    # 5 bursts, doubled until there are enough, then cut to the count.
    cp "$out/five.s337m" "$out/many.s337m"
    while [ $(($(stat -c %s "$out/many.s337m") / 3840)) -lt "$bursts" ]; do
      cat "$out/many.s337m" "$out/many.s337m" >"$out/twice.s337m"
      mv "$out/twice.s337m" "$out/many.s337m"
    done
    head -c $((bursts * 3840)) "$out/many.s337m" >"$carrier"
    "$cli" copy-mkv --input "$carrier" --output "$bridge" >/dev/null
    rm -f "$out"/*
  fi
  cat "$bridge" >/dev/null
  worker_figures=$(measure "$worker" --verify-output false --demultiplex --input "$bridge" --output "$out/back.s337m")
  cmp -s "$out/back.s337m" "$carrier" || { echo "restored carrier differs" >&2; exit 1; }
  rm -f "$out"/*
  ffmpeg_figures=$(measure ffmpeg -nostdin -v error -y -i "$bridge" -map 0:a:0 -c copy -f data "$out/back.data")
  rm -f "$out"/*
  report "$bursts-burst carrier restore" "$worker_figures" "$ffmpeg_figures"
  restore_peaks+=("$(echo "$worker_figures" | cut -d' ' -f3)")
done
if [ "${#restore_peaks[@]}" -eq 2 ]; then
  echo "restore peak, 2 hours against 10 minutes: $(ratio "${restore_peaks[1]}" "${restore_peaks[0]}")"
fi
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "targets: demultiplex ratios <= 1.5 (aim 1.0); restore time ratio <= 2, 2-hour peak within 10% of 10-minute"
