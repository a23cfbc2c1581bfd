#!/usr/bin/env bash
# Smart render (--export-range with both cuts 12 frames past key frames: an
# encoded head, a copied middle, an encoded tail, two joins, the mux and the
# audits) against what it is made of: the packet-copy export of the same range
# with clean cuts, plus FFmpeg re-encoding the same boundary pictures with the
# boundary's encoder settings. Run by hand:
#   bench/smart_render.sh [RUNS [UHD_RUNS]]   (UHD_RUNS 0: 1080p only)
# Makes a 130 s 1080p25 and a 60 s 2160p25 H.264 + AAC source (x264
# ultrafast, B-frames, 2 s GOPs) once under build/bench/, warms the index
# caches, then alternates RUNS (default 3; UHD_RUNS for 2160p, default RUNS)
# rounds of: packet copy, smart render, `ffmpeg -ss S -i SRC -frames:v N` for
# the head and for the tail.
# Prints medians, the FFmpeg commands, and:
#   time ratio = smart / (packet copy + 1.2 x both FFmpeg encodes), target <= 1;
#   peak ratio = smart render's peak RSS / the larger FFmpeg encode's, target <= 1.1.
# With BEFORE_WORKER set to another veltrane-worker (say a build of an earlier
# commit), each round also runs its smart render, and its median is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

runs=${1:-3}
uhd_runs=${2:-$runs}
use_built_worker
use_bench_caches smart-render-appdata
rate=25
offset=12
hardware=$(nproc)

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
number() { grep -o "\"$1\":[0-9]*" | head -1 | cut -d: -f2; }

# timed OUTFILE_SECONDS OUTFILE_KB COMMAND...: runs COMMAND, appends its wall
# seconds and peak RSS (KiB) to the two files; prints its standard output.
timed() {
  local seconds_file=$1 rss_file=$2 start
  shift 2
  start=$(now)
  /usr/bin/time -o "$build/smart-bench-rss" -f %M "$@"
  seconds_since "$start" >>"$seconds_file"
  cat "$build/smart-bench-rss" >>"$rss_file"
}

# boundary_ffmpeg SOURCE FIRST END OUT: the FFmpeg command re-encoding display
# frames [FIRST, END) as the boundary does: x264 veryfast, the source's profile
# and bit rate, one GOP, the source's reordering (B-frames and references)
# kept, repeated headers, threads and look-ahead no larger than the pictures.
boundary_ffmpeg() {
  local source_file=$1 first=$2 end=$3 out=$4
  local n=$((end - first)) delay profile bit_rate height threads lookahead b_frames refs
  delay=$(ffprobe -v error -select_streams v:0 -show_entries stream=has_b_frames -of csv=p=0 "$source_file")
  profile=$(ffprobe -v error -select_streams v:0 -show_entries stream=profile -of csv=p=0 "$source_file" |
    tr 'A-Z' 'a-z')
  bit_rate=$(ffprobe -v error -show_entries format=bit_rate -of csv=p=0 "$source_file")
  height=$(ffprobe -v error -select_streams v:0 -show_entries stream=height -of csv=p=0 "$source_file")
  threads=$((hardware * 3 / 2)); [ "$threads" -le $(((height + 15) / 16 / 2)) ] || threads=$(((height + 15) / 16 / 2))
  [ "$threads" -le "$n" ] || threads=$n
  lookahead=10; [ "$lookahead" -le "$n" ] || lookahead=$n
  b_frames=$delay; [ "$b_frames" -le $((n - 1)) ] || b_frames=$((n - 1))
  refs=$delay; [ "$refs" -ge 1 ] || refs=1
  echo ffmpeg -nostdin -v error -y -ss "$(awk -v f="$first" -v r=$rate 'BEGIN { printf "%.3f", f / r }')" \
    -i "$source_file" -map 0:v:0 -frames:v "$n" -c:v libx264 -preset veryfast -profile:v "$profile" \
    -g "$n" -bf "$b_frames" -refs "$refs" -threads "$threads" -rc-lookahead "$lookahead" -b:v "$bit_rate" \
    -x264-params repeat-headers=1 "$out"
}

# compare LABEL SOURCE START LENGTH RUNS: LENGTH seconds from START seconds on.
compare() {
  local label=$1 source_file=$2 start=$3 length=$4 runs=$5
  local clean_first=$((start * rate)) clean_end=$(((start + length) * rate))
  local first=$((clean_first + offset)) end=$((clean_end + offset))
  local out="$build/smart-bench-export.mkv" ff_out="$build/smart-bench-ffmpeg.mkv" line
  local t_copy="$build/smart-bench-copy.s" t_smart="$build/smart-bench-smart.s"
  local t_head="$build/smart-bench-head.s" t_tail="$build/smart-bench-tail.s"
  local r_copy="$build/smart-bench-copy.kb" r_smart="$build/smart-bench-smart.kb" r_ff="$build/smart-bench-ff.kb"
  local t_before="$build/smart-bench-before.s" r_before="$build/smart-bench-before.kb"
  rm -f "$t_copy" "$t_smart" "$t_head" "$t_tail" "$r_copy" "$r_smart" "$r_ff" "$t_before" "$r_before"
  cat "$source_file" >/dev/null
  # Untimed: builds the index caches; its report names the encoded pieces.
  line=$("$worker" --export-range --input "$source_file" --output "$out" --first-frame "$first" --end-frame "$end")
  echo "$line" | grep -q '"status":"PASSED"' || { echo "smart render failed: ${line:0:400}" >&2; exit 1; }
  local copied_first copied_end head tail
  copied_first=$(echo "$line" | number copied_first_frame)
  copied_end=$(echo "$line" | number copied_end_frame)
  head=$(boundary_ffmpeg "$source_file" "$first" "$copied_first" "$ff_out")
  tail=$(boundary_ffmpeg "$source_file" "$copied_end" "$end" "$ff_out")
  for _ in $(seq "$runs"); do
    rm -f "$out" "$ff_out"
    timed "$t_copy" "$r_copy" "$worker" --export-range --input "$source_file" --output "$out" \
      --first-frame "$clean_first" --end-frame "$clean_end" | grep -q '"render_mode":"packet-copy"' ||
      { echo "packet copy did not run" >&2; exit 1; }
    rm -f "$out"
    timed "$t_smart" "$r_smart" "$worker" --export-range --input "$source_file" --output "$out" \
      --first-frame "$first" --end-frame "$end" | grep -q '"status":"PASSED"' ||
      { echo "smart render failed" >&2; exit 1; }
    rm -f "$out"
    if [ -n "${BEFORE_WORKER:-}" ]; then
      timed "$t_before" "$r_before" "$BEFORE_WORKER" --export-range --input "$source_file" --output "$out" \
        --first-frame "$first" --end-frame "$end" | grep -q '"status":"PASSED"' ||
        { echo "smart render of BEFORE_WORKER failed" >&2; exit 1; }
      rm -f "$out"
    fi
    timed "$t_head" "$r_ff" $head
    rm -f "$ff_out"
    timed "$t_tail" "$r_ff" $tail
    rm -f "$ff_out"
  done
  local copy smart ff copy_rss smart_rss ff_rss
  copy=$(median <"$t_copy"); smart=$(median <"$t_smart")
  # A round's FFmpeg time is its head plus its tail.
  ff=$(paste -d' ' "$t_head" "$t_tail" | awk '{ print $1 + $2 }' | median)
  copy_rss=$(awk '{ print $1 / 1024 }' "$r_copy" | median)
  smart_rss=$(awk '{ print $1 / 1024 }' "$r_smart" | median)
  ff_rss=$(awk '{ print $1 / 1024 }' "$r_ff" | sort -g | tail -1)
  echo "$label: range [$first, $end), encoded head [$first, $copied_first) and tail [$copied_end, $end)"
  echo "  head: $head"
  echo "  tail: $tail"
  printf '  packet copy [%d, %d) %.2f s (peak %.1f MiB); smart render %.2f s (peak %.1f MiB); ffmpeg head + tail %.2f s (peak %.1f MiB)\n' \
    "$clean_first" "$clean_end" "$copy" "$copy_rss" "$smart" "$smart_rss" "$ff" "$ff_rss"
  printf '  smart - copy %.2f s against the encodes %.2f s; time ratio smart / (copy + 1.2 x encodes) %.3f (target <= 1); peak ratio %.3f (target <= 1.1)\n' \
    "$(awk -v a="$smart" -v b="$copy" 'BEGIN { print a - b }')" "$ff" \
    "$(awk -v s="$smart" -v c="$copy" -v f="$ff" 'BEGIN { print s / (c + 1.2 * f) }')" \
    "$(awk -v a="$smart_rss" -v b="$ff_rss" 'BEGIN { print a / b }')"
  if [ -n "${BEFORE_WORKER:-}" ]; then
    printf '  before (%s): smart render %.2f s (peak %.1f MiB), time ratio %.3f\n' "$BEFORE_WORKER" \
      "$(median <"$t_before")" "$(awk '{ print $1 / 1024 }' "$r_before" | median)" \
      "$(awk -v s="$(median <"$t_before")" -v c="$copy" -v f="$ff" 'BEGIN { print s / (c + 1.2 * f) }')"
  fi
  rm -f "$out" "$ff_out"
}

hd="$build/export-bench-1080p-130s.mkv"
make_h264_aac_source "$hd" 130
compare 1080p "$hd" 24 100 "$runs"

# UHD_RUNS 0 leaves the 2160p comparison out.
if [ "$uhd_runs" -gt 0 ]; then
  uhd="$build/export-bench-2160p-60s.mkv"
  make_h264_aac_source "$uhd" 60 2160
  compare 2160p "$uhd" 24 30 "$uhd_runs"
fi
