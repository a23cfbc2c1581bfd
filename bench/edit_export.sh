#!/usr/bin/env bash
# Edit export (--export-edits) against FFmpeg's stream copy of the same
# material. Run by hand:
#   [ONLY=copy|reencode|broadcast] bench/edit_export.sh [SECONDS] [MINUTES]
# Makes a SECONDS-second 1080p H.264 + AAC source (default 300, a key picture
# every 2 s) under build/bench/, warms the caches with one untimed run per case,
# then prints the best wall times of RUNS (default 3) alternating runs of
# (SECONDS 0 skips this source; ONLY picks the copies or the re-encodes):
#   - no cuts (the complete-source copy and its audit) against
#     `ffmpeg -i SRC -map 0 -c copy OUT.mkv`;
#   - one kept range of 100 s from 20 s on, both cuts on key pictures, in the
#     default smart mode (a packet-copy range export) and with --mode keyframe,
#     against `ffmpeg -ss 20 -to 120 -i SRC -map 0 -c copy OUT.mkv`;
#   - three kept ranges of 100 s (from 20, 140 and 260 s; a SECONDS-second
#     source is made at least 360 s long for them), every cut on a key
#     picture, joined, smart and --mode keyframe, against
#     `ffmpeg -f concat -safe 0 -i LIST -map 0 -c copy OUT.mkv` (LIST: inpoint
#     and outpoint per range on the same key pictures);
#   - the same 100 s range with both cuts ten pictures past a key picture
#     (re-encoded edges), against `ffmpeg -ss 20.4 -to 120.4 ...`, followed by
#     what FFmpeg alone takes to re-encode those pictures (ONLY=reencode too);
# each with --verify-output false against the plain command, and with
# verification on against the command followed by `sync OUT.mkv` and
# `sha256sum OUT.mkv`. Ratios
# of wall times: target at most 1.5, aim 1.0. The least CPU time (user + system)
# of the runs is printed beside each wall time: on a loaded machine it is the
# steadier comparison. Then the exports that re-encode, against one FFmpeg pass
# each (verification off; target at most 1.5, aim 1.2):
#   - full transcode of kept ranges on key pictures, `--mode full
#     --video-codec h264 --video-bitrate-kbps 8000 --video-hardware software`,
#     against `ffmpeg -f concat -safe 0 -i LIST -map 0 -c:v libx264 -b:v 8000k
#     -g 25 -bf 0 -c:a copy OUT.mkv` over the same ranges (LIST: inpoint and
#     outpoint per range): one range of 30 s, and three of 10 s, which pass
#     once the edit export joins several ranges;
#   - no cuts with `--audio-codec aac --audio-gain-db 3` (the complete-source
#     copy with its audit, then the audio transform's rewrite) against
#     `ffmpeg -i SRC -map 0 -c:v copy -c:a aac -af volume=3dB OUT.mkv`, and its
#     two steps apart: the copy (`--export-edits` without cuts) and
#     `--audio-transform --codec aac --gain-db 3` of that copy;
#   the first run of each re-encoding export is timed too and checks that it
#   passes (the transcodes' caches are built by an untimed copy of their ranges).
# With MINUTES (default 120; 0 skips it) the peak RSS of the same exports of a
# 10-minute and a MINUTES-minute source (target under 200 MB for the copies, the
# transcoder's own plus a few MB for the re-encodes, no higher for the long one),
# with three 100 s ranges of the 10-minute source and three 30-minute ranges
# of the MINUTES-minute one (target under 200 MB).
# Broadcast cases (ONLY=broadcast runs these alone): the same material as an
# MPEG transport stream with a DVB teletext stream (a packet every 40 ms, made
# by the tests' teletext writer through veltrane-teletext-source-bench), to a
# .ts destination:
#   - no cuts (the complete broadcast copy) against
#     `ffmpeg -i SRC.ts -map 0 -c copy OUT.ts`;
#   - three kept ranges of 100 s (as above; the teletext delivery) against
#     `ffmpeg -f concat -safe 0 -i LIST -map 0 -c copy OUT.ts`;
# wall and CPU ratios as above, and with MINUTES their peak RSS for a 10-minute
# and a MINUTES-minute recording (three 30-minute ranges of the long one).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-300}
minutes=${2:-120}
only=${ONLY:-}
use_built_worker
use_bench_caches edit-export-appdata
rate=25
out_export="$build/edit-bench-export.mkv"
out_ffmpeg="$build/edit-bench-ffmpeg.mkv"

# export_command SOURCE FRAMES VERIFY CUTS [PAIRS]: one edit export into out_export, as a shell command.
export_command() {
  echo "rm -f '$out_export'; '$worker' --export-edits --input '$1' --output '$out_export' --frame-count $2" \
    "--cuts '$4' ${5:-} --verify-output $3"
}

# ffmpeg_command SOURCE HASH [ARGS]: FFmpeg's stream copy into out_ffmpeg, with
# HASH 1 followed by sync and sha256sum of the result, as a shell command.
ffmpeg_command() {
  local command="rm -f '$out_ffmpeg'; ffmpeg -nostdin -v error ${3:-} -i '$1' -map 0 -c copy '$out_ffmpeg'"
  # The export writes its output to disk before it promotes it: the copy is
  # synced too before its hash.
  if [ "$2" = 1 ]; then command+=" && sync '$out_ffmpeg' && sha256sum '$out_ffmpeg'"; fi
  echo "$command"
}

# run_once COMMAND: "seconds peak-KiB cpu-seconds" of one run of the shell COMMAND.
run_once() {
  local report
  report=$(mktemp)
  /usr/bin/time -o "$report" -f '%e %M %U %S' bash -c "$1" >/dev/null 2>/dev/null || true
  tail -n 1 "$report" | awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }'
  rm -f "$report"
}

# best RUNS COMMAND: "best-seconds peak-KiB least-cpu-seconds" over RUNS runs of the shell COMMAND.
best() {
  local runs=$1 command=$2 best_seconds= peak=0 cpu= seconds kib used
  for _ in $(seq "$runs"); do
    read -r seconds kib used <<<"$(run_once "$command")"
    if faster "$seconds" "$best_seconds"; then best_seconds=$seconds; fi
    if faster "$used" "$cpu"; then cpu=$used; fi
    if [ "$kib" -gt "$peak" ]; then peak=$kib; fi
  done
  echo "$best_seconds $peak $cpu"
}


# compare NAME SOURCE FRAMES CUTS FFMPEG_ARGS PAIRS [FFMPEG_INPUT]: both
# verification settings; FFmpeg reads FFMPEG_INPUT (default SOURCE).
compare() {
  local name=$1 source_file=$2 frames=$3 cuts=$4 ffmpeg_args=$5 pairs=$6 ffmpeg_input=${7:-$2} runs=${RUNS:-3}
  local verify hash line ours theirs our_seconds our_peak our_cpu their_seconds their_peak their_cpu
  # Untimed: builds the caches the export reads and checks that it passes.
  line=$(bash -c "$(export_command "$source_file" "$frames" true "$cuts" "$pairs")" | tail -n 1)
  echo "$line" | grep -q '"status":"PASSED"' || { echo "$name: export did not pass: ${line:0:300}"; return; }
  for verify in false true; do
    hash=0
    [ "$verify" = true ] && hash=1
    ours=$(best "$runs" "$(export_command "$source_file" "$frames" "$verify" "$cuts" "$pairs")")
    theirs=$(best "$runs" "$(ffmpeg_command "$ffmpeg_input" "$hash" "$ffmpeg_args")")
    read -r our_seconds our_peak our_cpu <<<"$ours"
    read -r their_seconds their_peak their_cpu <<<"$theirs"
    printf '%s, verify %s: export %.2f s (cpu %.2f s, peak %s MiB), ffmpeg copy%s %.2f s (cpu %.2f s, peak %s MiB), ratio %.3f (cpu %.3f)\n' \
      "$name" "$verify" "$our_seconds" "$our_cpu" "$(mib "$our_peak")" "$([ "$hash" = 1 ] && echo ' + sha256sum')" \
      "$their_seconds" "$their_cpu" "$(mib "$their_peak")" \
      "$(awk -v a="$our_seconds" -v b="$their_seconds" 'BEGIN { print a / b }')" \
      "$(awk -v a="$our_cpu" -v b="$their_cpu" 'BEGIN { print a / b }')"
  done
}

# timed NAME COMMAND: "best-seconds peak-KiB least-cpu-seconds" of RUNS runs
# of the shell COMMAND, an export whose last line must pass: when its first
# run does not, the reason goes to standard error and the result is empty.
timed() {
  local line_file="$build/edit-bench-line.txt" command="$2 | tail -n 1 > '$build/edit-bench-line.txt'"
  local runs=${RUNS:-3} seconds kib cpu more_seconds more_kib more_cpu
  rm -f "$line_file"
  read -r seconds kib cpu <<<"$(best 1 "$command")"
  if ! grep -q '"status":"PASSED"' "$line_file" 2>/dev/null; then
    echo "$1: export did not pass: $(head -c 300 "$line_file" 2>/dev/null)" >&2
    return 0
  fi
  if [ "$runs" -gt 1 ]; then
    read -r more_seconds more_kib more_cpu <<<"$(best $((runs - 1)) "$command")"
    if faster "$more_seconds" "$seconds"; then seconds=$more_seconds; fi
    if faster "$more_cpu" "$cpu"; then cpu=$more_cpu; fi
    if [ "$more_kib" -gt "$kib" ]; then kib=$more_kib; fi
  fi
  echo "$seconds $kib $cpu"
}

# figures NAME OURS THEIRS: one line with both "seconds peak cpu" triples and their ratios.
figures() {
  local our_seconds our_peak our_cpu their_seconds their_peak their_cpu
  read -r our_seconds our_peak our_cpu <<<"$2"
  read -r their_seconds their_peak their_cpu <<<"$3"
  printf '%s: ours %.2f s (cpu %.2f s, peak %s MiB), ffmpeg %.2f s (cpu %.2f s, peak %s MiB), ratio %.3f (cpu %.3f)\n' \
    "$1" "$our_seconds" "$our_cpu" "$(mib "$our_peak")" "$their_seconds" "$their_cpu" "$(mib "$their_peak")" \
    "$(awk -v a="$our_seconds" -v b="$their_seconds" 'BEGIN { print a / b }')" \
    "$(awk -v a="$our_cpu" -v b="$their_cpu" 'BEGIN { print a / b }')"
}

# kept_ranges SOURCE FRAMES RANGES LIST: writes the concat demuxer's LIST of
# the kept RANGES ("first:end" in seconds, space-separated) and prints the
# export's cuts (frame ranges removed) around them.
kept_ranges() {
  local source_file=$1 frames=$2 list=$4 cuts="" previous=0 range first end
  : >"$list"
  for range in $3; do
    first=${range%:*}
    end=${range#*:}
    [ "$first" -gt "$previous" ] && cuts+="$((previous * rate)):$((first * rate)),"
    printf "file '%s'\ninpoint %s\noutpoint %s\n" "$(realpath "$source_file")" "$first" "$end" >>"$list"
    previous=$end
  done
  [ "$((previous * rate))" -lt "$frames" ] && cuts+="$((previous * rate)):$frames"
  printf '%s' "${cuts%,}"
}

# transcode_case NAME SOURCE FRAMES RANGES: the kept RANGES ("first:end" in
# seconds, on key pictures, space-separated) fully transcoded to H.264 at
# 8000 kbit/s, against FFmpeg's concat demuxer over the same ranges.
transcode_case() {
  local name=$1 source_file=$2 frames=$3 list="$build/edit-bench-ranges.txt" cuts ours
  cuts=$(kept_ranges "$source_file" "$frames" "$4" "$list")
  # Untimed: the same ranges copied builds the caches the export reads.
  bash -c "$(export_command "$source_file" "$frames" false "$cuts")" >/dev/null
  ours=$(timed "$name" "$(export_command "$source_file" "$frames" false "$cuts" \
    "--mode full --video-codec h264 --video-bitrate-kbps 8000 --video-hardware software")")
  [ -n "$ours" ] || return 0
  figures "$name" "$ours" "$(best "${RUNS:-3}" "rm -f '$out_ffmpeg'; ffmpeg -nostdin -v error -f concat -safe 0 \
    -i '$list' -map 0 -c:v libx264 -b:v 8000k -g 25 -bf 0 -c:a copy '$out_ffmpeg'")"
}

# audio_case NAME SOURCE FRAMES: no cuts with AAC at +3 dB against one FFmpeg
# pass, then the chain's two steps timed apart against the same pass.
audio_case() {
  local name=$1 source_file=$2 frames=$3 copy="$build/edit-bench-copy.mkv" ours theirs first second
  ours=$(timed "$name, audio +3 dB" \
    "$(export_command "$source_file" "$frames" false "," "--audio-codec aac --audio-gain-db 3")")
  [ -n "$ours" ] || return 0
  theirs=$(best "${RUNS:-3}" "rm -f '$out_ffmpeg'; ffmpeg -nostdin -v error -i '$source_file' -map 0 -c:v copy \
    -c:a aac -af volume=3dB '$out_ffmpeg'")
  figures "$name, audio +3 dB" "$ours" "$theirs"
  first=$(timed "$name, complete-source copy" "$(export_command "$source_file" "$frames" false ",")")
  [ -n "$first" ] || return 0
  mv "$out_export" "$copy"
  second=$(timed "$name, audio transform" \
    "rm -f '$out_export'; '$worker' --audio-transform --input '$copy' --output '$out_export' --codec aac --gain-db 3")
  rm -f "$copy"
  [ -n "$second" ] || return 0
  figures "$name, its first step (complete-source copy with its audit)" "$first" "$theirs"
  figures "$name, its second step (audio transform of the copy)" "$second" "$theirs"
}

# three_ranges NAME SOURCE FRAMES RANGES: the kept RANGES ("first:end" in
# seconds, on key pictures, space-separated) joined, in the smart and the
# keyframe mode, against FFmpeg's concat demuxer copying the same ranges.
three_ranges() {
  local name=$1 source_file=$2 frames=$3 list="$build/edit-bench-three.txt" cuts
  cuts=$(kept_ranges "$source_file" "$frames" "$4" "$list")
  compare "$name, smart" "$source_file" "$frames" "$cuts" "-f concat -safe 0" "" "$list"
  compare "$name, keyframe" "$source_file" "$frames" "$cuts" "-f concat -safe 0" "--mode keyframe" "$list"
  rm -f "$list"
}

# reencode_floor SOURCE: what FFmpeg alone takes to decode and re-encode the
# pictures the re-encoded-edges case re-encodes (the 40 from 20.4 s and the 10
# from 120 s), with the boundary encoder's x264 preset at the source's bit
# rate: the part of that case no copy or audit can save.
reencode_floor() {
  local rate_bits command seconds cpu
  rate_bits=$(ffprobe -v error -show_entries format=bit_rate -of csv=p=0 "$1")
  command="ffmpeg -nostdin -v error -ss 20.4 -i '$1' -frames:v 40 -an -c:v libx264 -preset veryfast -b:v $rate_bits \
    -mbtree 0 -f null - && ffmpeg -nostdin -v error -ss 120 -i '$1' -frames:v 10 -an -c:v libx264 -preset veryfast \
    -b:v $rate_bits -mbtree 0 -f null -"
  read -r seconds _ cpu <<<"$(best "${RUNS:-3}" "$command")"
  printf '%s, its 50 re-encoded pictures alone in FFmpeg: %.2f s (cpu %.2f s)\n' "$(basename "$1")" "$seconds" "$cpu"
}

# cases SOURCE SECONDS: the exports of one source.
cases() {
  local source_file=$1 length=$2 label
  local frames=$((length * rate)) first=$((20 * rate)) end=$((120 * rate))
  label=$(basename "$source_file")
  cat "$source_file" >/dev/null
  if [ "$only" != reencode ]; then
    compare "$label no cuts" "$source_file" "$frames" "," "" ""
    compare "$label 100 s range, smart" "$source_file" "$frames" "0:$first,$end:$frames" "-ss 20 -to 120" ""
    compare "$label 100 s range, keyframe" "$source_file" "$frames" "0:$first,$end:$frames" "-ss 20 -to 120" \
      "--mode keyframe"
  fi
  [ "$only" != copy ] || return 0
  # Ten pictures past a key picture at both ends: the smart mode re-encodes
  # the 40 pictures up to the next key picture and the last 10.
  compare "$label 100 s range, re-encoded edges" "$source_file" "$frames" \
    "0:$((first + 10)),$((end + 10)):$frames" "-ss 20.4 -to 120.4" ""
  reencode_floor "$source_file"
  transcode_case "$label one 30 s range, full transcode" "$source_file" "$frames" "20:50"
  transcode_case "$label three 10 s ranges, full transcode" "$source_file" "$frames" "20:30 40:50 60:70"
  audio_case "$label no cuts" "$source_file" "$frames"
}

# make_teletext_source FILE [MINUTES]: the 360-second source, or MINUTES copies
# of the generated minute, as a transport stream with one DVB teletext stream
# added by the bench program; made once and kept.
make_teletext_source() {
  local file=$1 minutes=${2:-} plain="$1.plain.ts" matroska
  [ -s "$file" ] && return 0
  echo "making $file (H.264 + AAC + DVB teletext in MPEG-TS)..." >&2
  build_bench veltrane-teletext-source-bench
  if [ -z "$minutes" ]; then
    make_h264_aac_source "$build/export-bench-1080p-360s.mkv" 360
    ffmpeg -nostdin -v error -y -i "$build/export-bench-1080p-360s.mkv" -map 0 -c copy -f mpegts "$plain"
  else
    # The joined minutes' pictures with one tone encoded over the whole
    # length: the copied minutes' AAC steps back at every join, which the
    # teletext writer's muxer refuses.
    matroska="$build/export-bench-1080p-${minutes}min.mkv"
    make_long_h264_aac_source "$matroska" "$minutes"
    ffmpeg -nostdin -v error -y -i "$matroska" -f lavfi -i "sine=frequency=440:sample_rate=48000" -map 0:v \
      -map 1:a -t $((minutes * 60)) -ac 2 -c:v copy -c:a aac -b:a 128k -f mpegts "$plain"
  fi
  "$build/bench/veltrane-teletext-source-bench" "$plain" "$file.part.ts"
  rm -f "$plain"
  mv "$file.part.ts" "$file"
}

# broadcast_cases SOURCE SECONDS RANGES: no cuts and the kept RANGES of a
# transport stream with teletext into a transport stream.
broadcast_cases() {
  local source_file=$1 frames=$(($2 * rate)) label list="$build/edit-bench-broadcast.txt" cuts
  local saved_export=$out_export saved_ffmpeg=$out_ffmpeg
  label=$(basename "$source_file")
  out_export="$build/edit-bench-export.ts"
  out_ffmpeg="$build/edit-bench-ffmpeg.ts"
  cat "$source_file" >/dev/null
  compare "$label no cuts (complete broadcast copy)" "$source_file" "$frames" "," "" ""
  cuts=$(kept_ranges "$source_file" "$frames" "$3" "$list")
  compare "$label three ranges (teletext delivery)" "$source_file" "$frames" "$cuts" "-f concat -safe 0" "" "$list"
  rm -f "$list" "$out_export" "$out_ffmpeg"
  out_export=$saved_export
  out_ffmpeg=$saved_ffmpeg
}

# broadcast_short, broadcast_long: the broadcast cases of the 360-second source,
# and those of the 10-minute and MINUTES-minute recordings.
broadcast_short() {
  local source_file="$build/export-bench-1080p-360s-teletext.ts"
  make_teletext_source "$source_file"
  broadcast_cases "$source_file" 360 "20:120 140:240 260:360"
}
broadcast_long() {
  local ten="$build/export-bench-1080p-10min-teletext.ts" long="$build/export-bench-1080p-${minutes}min-teletext.ts"
  make_teletext_source "$ten" 10
  broadcast_cases "$ten" 600 "20:120 140:240 260:360"
  make_teletext_source "$long" "$minutes"
  if [ "$minutes" -ge 120 ]; then
    broadcast_cases "$long" $((minutes * 60)) "600:2400 3000:4800 5400:7200"
  else
    broadcast_cases "$long" $((minutes * 60)) "20:120 140:240 260:360"
  fi
}

if [ "$only" = broadcast ]; then
  [ "$seconds" -eq 0 ] || broadcast_short
  if [ "$minutes" -gt 0 ]; then
    RUNS=1
    broadcast_long
  fi
  rm -f "$build/edit-bench-line.txt"
  exit 0
fi

if [ "$seconds" -gt 0 ]; then
  short_source="$build/export-bench-1080p-${seconds}s.mkv"
  make_h264_aac_source "$short_source" "$seconds"
  cases "$short_source" "$seconds"
  if [ "$only" != reencode ]; then
    three_seconds=$((seconds < 360 ? 360 : seconds))
    three_source="$build/export-bench-1080p-${three_seconds}s.mkv"
    make_h264_aac_source "$three_source" "$three_seconds"
    three_ranges "$(basename "$three_source") three 100 s ranges" "$three_source" $((three_seconds * rate)) \
      "20:120 140:240 260:360"
  fi
  [ -n "$only" ] || broadcast_short
fi

if [ "$minutes" -gt 0 ]; then
  RUNS=1
  ten_source="$build/export-bench-1080p-10min.mkv"
  make_long_h264_aac_source "$ten_source" 10
  cases "$ten_source" 600
  [ "$only" = reencode ] || three_ranges "$(basename "$ten_source") three 100 s ranges" "$ten_source" $((600 * rate)) \
    "20:120 140:240 260:360"
  long_source="$build/export-bench-1080p-${minutes}min.mkv"
  make_long_h264_aac_source "$long_source" "$minutes"
  cases "$long_source" $((minutes * 60))
  if [ "$only" != reencode ] && [ "$minutes" -ge 120 ]; then
    three_ranges "$(basename "$long_source") three 30-minute ranges" "$long_source" $((minutes * 60 * rate)) \
      "600:2400 3000:4800 5400:7200"
  fi
  [ -n "$only" ] || broadcast_long
fi
rm -f "$out_export" "$out_ffmpeg" "$build/edit-bench-ranges.txt" "$build/edit-bench-line.txt"
