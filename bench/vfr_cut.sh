#!/usr/bin/env bash
# One cut of a variable-frame-rate recording against the same cut of a
# constant-rate one. Run by hand:
#   [WORKER=PATH] bench/vfr_cut.sh [SECONDS] [CUTS] [EXT]
# Makes two 720p H.264 + AAC sources under build/bench/ from one 60 fps
# testsrc2 (x264 veryfast, key pictures every 120, 2800 kbit/s): the first
# keeps every picture for 5 s, every second for the next 5 s and every fourth
# for the 5 s after (60, 30 and 15 fps, repeating; written with -fps_mode vfr),
# the second the same pictures at a constant 35 fps. SECONDS (default 90) gives
# 35 * SECONDS pictures in each; CUTS (default 1500:1550, scaled to the
# pictures for another length) is removed by a smart-mode --export-edits into
# EXT (default mp4). One untimed export of each builds its index caches; then
# RUNS (default 5) pairs, the variable-rate export first in each pair, and the
# medians of their wall and CPU times (user + system), and the median of the
# pairs' ratios (target: wall at most 1.3). The reports' "boundary_analysis"
# words are printed beside: "indexed-edges" for both when the variable-rate
# cut is analysed from the index. FFmpeg's stream copy of the same kept
# pictures (concat demuxer, inpoint and outpoint at the cut's times, which
# cuts on key pictures only) is timed once for scale.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-90}
frames=$((seconds * 35))
cuts=${2:-"$((frames * 1500 / 3150)):$((frames * 1550 / 3150))"}
ext=${3:-mp4}
runs=${RUNS:-5}
use_worker_or_build
use_bench_caches vfr-cut-appdata

select="select='lt(mod(t,15),5)+gte(mod(t,15),5)*lt(mod(t,15),10)*not(mod(n,2))+gte(mod(t,15),10)*not(mod(n,4))'"
encode=(-c:v libx264 -preset veryfast -g 120 -keyint_min 120 -sc_threshold 0 -b:v 2800k -pix_fmt yuv420p
  -c:a aac -b:a 128k)

# make_source FILE FILTER [RATE_ARGS...]: one source from the 60 fps picture, made once and kept.
make_source() {
  local file=$1 filter=$2
  shift 2
  [ -s "$file" ] && return 0
  echo "making $file..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=60:duration=$seconds" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" -vf "$filter" "$@" "${encode[@]}" \
    "$file.part.mp4"
  mv "$file.part.mp4" "$file"
}

vfr="$build/vfr-cut-720p-${seconds}s-vfr.mp4"
cfr="$build/vfr-cut-720p-${seconds}s-cfr35.mp4"
make_source "$vfr" "$select" -fps_mode vfr
make_source "$cfr" "$select,setpts=N/(35*TB)" -r 35
out="$build/vfr-cut-bench.$ext"

# export_once SOURCE: one export; prints "wall cpu boundary-analysis-words".
export_once() {
  local report line
  report=$(mktemp)
  rm -f "$out"
  /usr/bin/time -o "$report" -f '%e %U %S' "$worker" --export-edits --input "$1" --output "$out" \
    --frame-count "$frames" --cuts "$cuts" >"$report.line" 2>/dev/null || true
  line=$(tail -n 1 "$report.line")
  echo "$line" | grep -q '"status":"PASSED"' || { echo "export of $1 did not pass: ${line:0:300}" >&2; exit 1; }
  tail -n 1 "$report" | awk '{ printf "%s %.2f ", $1, $2 + $3 }'
  echo "$line" | grep -o '"boundary_analysis":"[a-z-]*"' | cut -d'"' -f4 | sort -u | paste -sd, -
  rm -f "$report" "$report.line"
}

cat "$vfr" "$cfr" >/dev/null
echo "untimed, caches: variable $(export_once "$vfr"); constant $(export_once "$cfr")"
vfr_walls=() vfr_cpus=() cfr_walls=() cfr_cpus=() wall_ratios=() cpu_ratios=() words=
for _ in $(seq "$runs"); do
  read -r vw vc words <<<"$(export_once "$vfr")"
  read -r cw cc cwords <<<"$(export_once "$cfr")"
  vfr_walls+=("$vw") vfr_cpus+=("$vc") cfr_walls+=("$cw") cfr_cpus+=("$cc")
  wall_ratios+=("$(awk -v a="$vw" -v b="$cw" 'BEGIN { print a / b }')")
  cpu_ratios+=("$(awk -v a="$vc" -v b="$cc" 'BEGIN { print a / b }')")
done
printf 'variable rate: wall %.2f s, cpu %.2f s (%s); constant 35 fps: wall %.2f s, cpu %.2f s (%s)\n' \
  "$(median "${vfr_walls[@]}")" "$(median "${vfr_cpus[@]}")" "$words" \
  "$(median "${cfr_walls[@]}")" "$(median "${cfr_cpus[@]}")" "$cwords"
printf 'median of %s paired ratios: wall %.3f, cpu %.3f (target: wall at most 1.3)\n' "$runs" \
  "$(median "${wall_ratios[@]}")" "$(median "${cpu_ratios[@]}")"

# FFmpeg's copy of the same kept pictures, for scale: the cut's times from the
# sorted packet times of the variable-rate source.
first=${cuts%:*} end=${cuts#*:}
mapfile -t times < <(ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$vfr" | sort -g)
list="$build/vfr-cut-bench-list.txt"
printf "file '%s'\noutpoint %s\nfile '%s'\ninpoint %s\n" "$(realpath "$vfr")" "${times[$first]}" \
  "$(realpath "$vfr")" "${times[$end]}" >"$list"
rm -f "$out"
report=$(mktemp)
/usr/bin/time -o "$report" -f '%e %U %S' ffmpeg -nostdin -v error -f concat -safe 0 -i "$list" -map 0 -c copy "$out"
read -r seconds_taken cpu <<<"$(tail -n 1 "$report" | awk '{ printf "%s %.2f", $1, $2 + $3 }')"
rm -f "$report"
printf "ffmpeg -f concat -safe 0 -i LIST -map 0 -c copy OUT.%s (copy only): wall %.2f s, cpu %.2f s\n" "$ext" \
  "$seconds_taken" "$cpu"
rm -f "$out" "$list"
