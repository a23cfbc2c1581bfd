#!/usr/bin/env bash
# A long edit of a phone recording against the work FFmpeg needs for the same
# result. Run by hand (pin it to the cores it may use, say `taskset -c 4-7`):
#   [RUNS=3] [WORKER=PATH] bench/edit_export_speed.sh
# Makes once under build/bench/ a 2-minute 1920x1080 phone-like .mp4 (1/90000
# clock, picture times a few ticks off the 30 fps grid, a dropped picture every
# 97, no B pictures, a key picture every 30, pink-noise AAC: 3563 pictures),
# removes 8 ranges of 100 pictures, each starting and ending off a key picture,
# and exports the rest into .mp4. Each figure is the median of RUNS runs
# (default 3) measured by bench/measure_run.py; every run of the engine must pass.
#   - warm `--mode keyframe` (index caches built by an untimed run) against
#     FFmpeg copying the same key-aligned kept ranges (one `-c copy` per range,
#     the concat demuxer joining them into .mp4, then `sync` and `sha256sum`
#     of the result): target at most 2.0x;
#   - warm `--mode smart` against the warm keyframe edit plus 1.5x what FFmpeg
#     takes to decode and encode (libx264 -preset veryfast at the source's bit
#     rate) as many 1080p pictures as the edit re-encoded: target at most 1.0x
#     of that sum;
#   - cold `--mode keyframe` (an empty index cache folder each run) against the
#     warm one plus 3 s: target at most 1.0x of that sum;
#   - the peak memory of every export: target at most 1 GiB.
# Beside each export, the bytes it handed to write() (work files removed
# before the kernel flushed them included) as a multiple of its output's size.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

runs=${RUNS:-3}
use_worker_or_build
source_file="$build/edit-speed-phone-120s.mp4"
frames=3563
out_export="$build/edit-speed-export.mp4"
out_ffmpeg="$build/edit-speed-ffmpeg.mp4"
parts="$build/edit-speed-parts"
line_file="$build/edit-speed-line.txt"
warm_cache="$build/edit-speed-appdata"
cold_cache="$build/edit-speed-cold-appdata"

if [ ! -s "$source_file" ]; then
  echo "making $source_file (2 minutes of 1080p phone-like H.264 + AAC in .mp4)..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30,trim=end_frame=3600" -f lavfi \
    -i anoisesrc=color=pink:amplitude=0.3:seed=21:sample_rate=48000:duration=120.02 -filter_complex \
    "[0:v]settb=1/90000,setpts='N*3000+eq(mod(N,4),1)*7-eq(mod(N,4),2)*5+eq(mod(N,4),3)*3',select='not(eq(mod(n,97),50))'[v]" \
    -map "[v]" -map 1:a -fps_mode:v passthrough -enc_time_base:v 1/90000 -c:v libx264 -preset veryfast -bf 0 -g 30 \
    -sc_threshold 0 -crf 20 -video_track_timescale 90000 -c:a aac -aac_pns 0 "$source_file.part.mp4"
  mv "$source_file.part.mp4" "$source_file"
fi

# Eight removed ranges of 100 pictures, from 13 pictures past every 400th.
cuts=""
for k in 1 2 3 4 5 6 7 8; do cuts+="$((k * 400 + 13)):$((k * 400 + 113)),"; done
cuts=${cuts%,}

# run_timed COMMAND: "seconds peak-KiB written-bytes" of one run of the shell COMMAND.
run_timed() { python3 bench/measure_run.py "$1"; }

# export_command MODE CACHE: one edit export into out_export with its index
# caches in CACHE, its last line kept in line_file, as a shell command.
export_command() {
  echo "rm -f '$out_export'; LOCALAPPDATA='$2' '$worker' --export-edits --input '$source_file'" \
    "--output '$out_export' --frame-count $frames --cuts '$cuts' --mode $1 | tail -n 1 > '$line_file'"
}

# medians NAME COMMAND [PREPARE]: "seconds peak-KiB written-bytes", the median
# seconds and the largest peak and write of RUNS runs of COMMAND (PREPARE run
# untimed before each); an export that does not pass stops the script.
medians() {
  local name=$1 command=$2 prepare=${3:-} seconds=() peak=0 written=0 s k w
  for _ in $(seq "$runs"); do
    [ -z "$prepare" ] || bash -c "$prepare"
    rm -f "$line_file"
    read -r s k w <<<"$(run_timed "$command")"
    if [ -e "$line_file" ] && ! grep -q '"status":"PASSED"' "$line_file"; then
      echo "$name did not pass: $(head -c 400 "$line_file")" >&2
      exit 1
    fi
    seconds+=("$s")
    [ "$k" -le "$peak" ] || peak=$k
    [ "$w" -le "$written" ] || written=$w
  done
  echo "$(median "${seconds[@]}") $peak $written"
}

# times_output BYTES FILE: BYTES as a multiple of FILE's size.
times_output() { awk -v a="$1" -v b="$(stat -c %s "$2")" 'BEGIN { printf "%.2f", a / b }'; }

# Untimed: the warm caches, and the kept ranges the keyframe edit settles on.
mkdir -p "$warm_cache"
bash -c "$(export_command smart "$warm_cache")"
grep -q '"status":"PASSED"' "$line_file" || { echo "smart edit did not pass: $(head -c 400 "$line_file")"; exit 1; }
encoded=$(jq '[.report.segment_reports[]? | .encoded_frames? // empty] | add // 0' "$line_file")
bash -c "$(export_command keyframe "$warm_cache")"
grep -q '"status":"PASSED"' "$line_file" || { echo "keyframe edit did not pass: $(head -c 400 "$line_file")"; exit 1; }
kept=$(jq -r '.report.kept_ranges[] | "\(.first_frame):\(.end_frame_exclusive)"' "$line_file")

# The display times of the pictures, for FFmpeg's cut points.
pts_list="$build/edit-speed-pts.txt"
ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$source_file" | sort -g >"$pts_list"
time_of() { if [ "$1" -ge "$frames" ]; then echo 999999; else sed -n "$(($1 + 1))p" "$pts_list"; fi; }
mkdir -p "$parts"
list="$parts/list.txt"
copies=""
: >"$list"
i=0
for range in $kept; do
  first=$(time_of "${range%:*}")
  end=$(time_of "${range#*:}")
  copies+="ffmpeg -nostdin -v error -y -ss $first -i '$source_file' -to $(awk -v a="$end" -v b="$first" 'BEGIN { print a - b }')"
  copies+=" -map 0 -c copy -avoid_negative_ts make_zero '$parts/$i.mp4' && "
  echo "file '$i.mp4'" >>"$list"
  i=$((i + 1))
done
ffmpeg_copies="rm -f '$out_ffmpeg'; $copies ffmpeg -nostdin -v error -f concat -safe 0 -i '$list' -map 0 -c copy \
'$out_ffmpeg' && sync '$out_ffmpeg' && sha256sum '$out_ffmpeg'"

rate_bits=$(ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate -of csv=p=0 "$source_file")
ffmpeg_encode="ffmpeg -nostdin -v error -ss 20 -i '$source_file' -frames:v $encoded -an -c:v libx264 -preset veryfast \
-b:v $rate_bits -f null -"

read -r kf_s kf_k kf_w <<<"$(medians "warm keyframe" "$(export_command keyframe "$warm_cache")")"
kf_size=$(stat -c %s "$out_export")
kf_times=$(times_output "$kf_w" "$out_export")
read -r ff_s ff_k _ <<<"$(medians "ffmpeg copies" "$ffmpeg_copies")"
read -r sm_s sm_k sm_w <<<"$(medians "warm smart" "$(export_command smart "$warm_cache")")"
sm_times=$(times_output "$sm_w" "$out_export")
read -r enc_s _ _ <<<"$(medians "ffmpeg encode" "$ffmpeg_encode")"
read -r cold_s cold_k cold_w <<<"$(medians "cold keyframe" "$(export_command keyframe "$cold_cache")" \
  "rm -rf '$cold_cache'; mkdir -p '$cold_cache'")"
cold_times=$(times_output "$cold_w" "$out_export")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'source %s: %s pictures, %s kept ranges, %s pictures re-encoded by the smart edit\n' \
  "$(basename "$source_file")" "$frames" "$i" "$encoded"
printf 'warm keyframe: %.2f s (peak %s MiB, wrote %sx its %s MB output); FFmpeg copies + concat + sync + sha256sum: %.2f s (peak %s MiB); ratio %s (target <= 2.0)\n' \
  "$kf_s" "$(mib "$kf_k")" "$kf_times" "$((kf_size / 1000000))" "$ff_s" "$(mib "$ff_k")" "$(ratio "$kf_s" "$ff_s")"
anchor=$(awk -v k="$kf_s" -v e="$enc_s" 'BEGIN { print k + 1.5 * e }')
printf 'warm smart: %.2f s (peak %s MiB, wrote %sx its output); keyframe %.2f s + 1.5 x FFmpeg encode of %s pictures %.2f s = %.2f s; ratio %s (target <= 1.0)\n' \
  "$sm_s" "$(mib "$sm_k")" "$sm_times" "$kf_s" "$encoded" "$enc_s" "$anchor" "$(ratio "$sm_s" "$anchor")"
printf 'cold keyframe: %.2f s (peak %s MiB, wrote %sx its output); warm keyframe + 3 s = %.2f s; ratio %s (target <= 1.0)\n' \
  "$cold_s" "$(mib "$cold_k")" "$cold_times" "$(awk -v k="$kf_s" 'BEGIN { print k + 3 }')" \
  "$(ratio "$cold_s" "$(awk -v k="$kf_s" 'BEGIN { print k + 3 }')")"
peak=$kf_k
for k in "$sm_k" "$cold_k"; do [ "$k" -le "$peak" ] || peak=$k; done
printf 'peak memory of the exports: %s MiB (target <= 1024)\n' "$(mib "$peak")"
rm -rf "$parts" "$cold_cache" "$out_export" "$out_ffmpeg" "$line_file" "$pts_list"
