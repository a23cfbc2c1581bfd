#!/usr/bin/env bash
# The joiner on three MP4 pieces against FFmpeg's concat demuxer copying the
# same pieces. Run by hand:
#   bench/joiner.sh [SECONDS] [MINUTES]
# Makes a SECONDS-second 1080p H.264 (B-frames) + AAC source (default 600; 0
# skips this case) once under build/bench/, cuts it by stream copy at keyframes into three MP4
# pieces, and prints for RUNS (default 3) alternating runs the median wall
# times of the join into Matroska with validation on and off, of the staged
# join into MP4 (validation on) and of
# `ffmpeg -f concat -safe 0 -i LIST -map 0 -c copy OUT.mkv`, the ratios of the
# medians, CPU times and their ratios, peak RSS figures and the load average.
# Then the same (without the staged MP4, whose staging file and output would
# double the disk needed; STAGED_LONG=1 adds it) for MINUTES minutes (default
# 120; 0 skips it) in three MP4 pieces of MINUTES/3 copies each of one
# generated minute (LONG_RUNS, default 1); those pieces (~4 GB per 40 minutes)
# are removed afterwards unless KEEP_LONG=1. LONG_RATE (for example 2M) makes
# that minute at that video bit rate instead, for a disk that cannot hold two
# hours at x264's own rate (~12 GB for the pieces and as much per output);
# the long case is then preceded by 9 minutes made of the same minute, so
# that the peak RSS growth with length compares like with like.
# Targets: wall-time ratio with validation at most 1.5 (aim 1.0); peak-RSS
# ratio to FFmpeg's at most 1.5; the long join's peak RSS within 10% of the
# short one's.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-600}
minutes=${2:-120}
build_bench veltrane-joiner-bench

# cut_pieces SOURCE SECONDS: three MP4 pieces of SOURCE (cut at the keyframes
# after each third), made once and kept; prints their paths.
cut_pieces() {
  local source_file=$1 total=$2 stem=${1%.*}
  if [ ! -s "$stem-piece2.mp4" ]; then
    echo "cutting $source_file into three MP4 pieces..." >&2
    ffmpeg -nostdin -v error -y -i "$source_file" -map 0 -c copy -f segment \
      -segment_time "$(awk -v t="$total" 'BEGIN { print t / 3 + 0.5 }')" -reset_timestamps 1 \
      -segment_format mp4 "$stem-piece%d.mp4"
  fi
  printf '%s\n' "$stem-piece0.mp4" "$stem-piece1.mp4" "$stem-piece2.mp4"
}

# long_pieces MINUTES: three MP4 pieces of MINUTES/3 copies each of one
# generated minute (each copy 60 s after the one before), without the whole
# source beside them; prints their paths.
long_pieces() {
  local minutes=$1 minute="$build/export-bench-1080p-60s.mkv" stem="$build/joiner-bench-${1}min"
  local list="$build/joiner-bench-long-list.txt" i
  if [ -n "${LONG_RATE:-}" ]; then
    minute="$build/joiner-bench-1080p-60s-$LONG_RATE.mkv"
    stem="$stem-$LONG_RATE"
    if [ ! -s "$minute" ]; then
      echo "making $minute (60 s of 1080p H.264 at $LONG_RATE + AAC)..." >&2
      ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 60 -ac 2 -c:v libx264 -preset ultrafast -bf 3 -g 50 \
        -b:v "$LONG_RATE" -maxrate "$LONG_RATE" -bufsize "$LONG_RATE" -pix_fmt yuv420p -c:a aac -b:a 128k \
        "$minute.part.mkv"
      mv "$minute.part.mkv" "$minute"
    fi
  else
    make_h264_aac_source "$minute" 60
  fi
  for i in 0 1 2; do
    if [ ! -s "$stem-piece$i.mp4" ]; then
      echo "making $stem-piece$i.mp4 ($((minutes / 3)) copies of one minute)..." >&2
      for _ in $(seq "$((minutes / 3))"); do printf "file '%s'\nduration 60\n" "$(basename "$minute")"; done >"$list"
      ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -map 0 -c copy "$stem-piece$i.part.mp4"
      mv "$stem-piece$i.part.mp4" "$stem-piece$i.mp4"
    fi
    echo "$stem-piece$i.mp4"
  done
}

# join_run MODE OUTPUT PIECES...: "seconds cpu peak-MiB" of one join.
join_run() {
  local mode=$1 out=$2
  shift 2
  rm -f "$out"
  mapfile -t result < <("$build/bench/veltrane-joiner-bench" "$mode" "$out" "$@" 2>/dev/null)
  rm -f "$out"
  [ "${result[1]:-}" = '"PASSED"' ] || { echo "join failed ($mode, $out)" >&2; exit 1; }
  echo "${result[0]} ${result[2]} ${result[3]}"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# compare LABEL STAGED RUNS PIECES...
compare() {
  local label=$1 staged=$2 runs=$3 list="$build/joiner-bench-list.txt"
  shift 3
  local pieces=("$@")
  local out_ffmpeg="$build/joiner-bench-ffmpeg.mkv" out_join="$build/joiner-bench-join.mkv"
  local out_staged="$build/joiner-bench-join.mp4"
  for piece in "${pieces[@]}"; do echo "file '$(realpath "$piece")'"; done >"$list"
  cat "${pieces[@]}" >/dev/null  # warm the page cache so that every run reads from memory when it fits
  local ffmpeg_times=() ffmpeg_cpus=() checked_times=() checked_cpus=() plain_times=() plain_cpus=()
  local staged_times=() staged_cpus=() ffmpeg_rss= checked_rss= plain_rss= staged_rss=
  local start line s c r
  for _ in $(seq "$runs"); do
    rm -f "$out_ffmpeg"
    start=$(now)
    line=$( { /usr/bin/time -f '%U %S %M' ffmpeg -nostdin -v error -f concat -safe 0 -i "$list" -map 0 -c copy \
      "$out_ffmpeg"; } 2>&1 )
    ffmpeg_times+=("$(seconds_since "$start")")
    rm -f "$out_ffmpeg"
    read -r u sy k <<<"$line"
    ffmpeg_cpus+=("$(awk -v u="$u" -v s="$sy" 'BEGIN { print u + s }')")
    ffmpeg_rss=$(awk -v k="$k" 'BEGIN { printf "%.1f", k / 1024 }')
    read -r s c r < <(join_run validate "$out_join" "${pieces[@]}")
    checked_times+=("$s"); checked_cpus+=("$c"); checked_rss=$r
    read -r s c r < <(join_run plain "$out_join" "${pieces[@]}")
    plain_times+=("$s"); plain_cpus+=("$c"); plain_rss=$r
    if [ "$staged" = 1 ]; then
      read -r s c r < <(join_run validate "$out_staged" "${pieces[@]}")
      staged_times+=("$s"); staged_cpus+=("$c"); staged_rss=$r
    fi
  done
  local mf cf mc cc mp cp
  mf=$(median "${ffmpeg_times[@]}"); cf=$(median "${ffmpeg_cpus[@]}")
  mc=$(median "${checked_times[@]}"); cc=$(median "${checked_cpus[@]}")
  mp=$(median "${plain_times[@]}"); cp=$(median "${plain_cpus[@]}")
  printf '%s, %s runs, load %s\n' "$label" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '  ffmpeg -f concat -safe 0 -i LIST -map 0 -c copy OUT.mkv: %.2f s (cpu %.2f s, peak %s MiB)\n' \
    "$mf" "$cf" "$ffmpeg_rss"
  printf '  join .mkv validated:   %.2f s (cpu %.2f s, peak %s MiB): time ratio %s, cpu ratio %s, peak-RSS ratio %s\n' \
    "$mc" "$cc" "$checked_rss" "$(ratio "$mc" "$mf")" "$(ratio "$cc" "$cf")" "$(ratio "$checked_rss" "$ffmpeg_rss")"
  printf '  join .mkv unvalidated: %.2f s (cpu %.2f s, peak %s MiB): time ratio %s, cpu ratio %s\n' \
    "$mp" "$cp" "$plain_rss" "$(ratio "$mp" "$mf")" "$(ratio "$cp" "$cf")"
  if [ "$staged" = 1 ]; then
    local ms cs
    ms=$(median "${staged_times[@]}"); cs=$(median "${staged_cpus[@]}")
    printf '  staged join .mp4 validated: %.2f s (cpu %.2f s, peak %s MiB): time ratio %s, cpu ratio %s\n' \
      "$ms" "$cs" "$staged_rss" "$(ratio "$ms" "$mf")" "$(ratio "$cs" "$cf")"
  fi
}

if [ "$seconds" -gt 0 ]; then
  short_source="$build/export-bench-1080p-${seconds}s.mkv"
  make_h264_aac_source "$short_source" "$seconds"
  mapfile -t short < <(cut_pieces "$short_source" "$seconds")
  compare "$seconds s in three pieces" 1 "${RUNS:-3}" "${short[@]}"
fi

if [ "$minutes" -gt 0 ]; then
  if [ -n "${LONG_RATE:-}" ]; then
    mapfile -t base < <(long_pieces 9)
    compare "9 min at $LONG_RATE in three pieces" 0 "${LONG_RUNS:-1}" "${base[@]}"
    [ "${KEEP_LONG:-0}" = 1 ] || rm -f "${base[@]}"
  fi
  mapfile -t long < <(long_pieces "$minutes")
  compare "$minutes min${LONG_RATE:+ at $LONG_RATE} in three pieces" "${STAGED_LONG:-0}" "${LONG_RUNS:-1}" "${long[@]}"
  [ "${KEEP_LONG:-0}" = 1 ] || rm -f "${long[@]}"
fi
echo "targets: validated ratio <= 1.5 (aim 1.0); peak-RSS ratio <= 1.5; long peak RSS within 10% of the short one's"
