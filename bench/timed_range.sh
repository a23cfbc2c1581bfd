#!/usr/bin/env bash
# Timed-range copy and its audit of a 100 s window of a 1080p H.264 + AAC
# source, against FFmpeg's own stream copy of the same window. Run by hand:
#   bench/timed_range.sh [RUNS]
# Makes a 130 s source once under build/bench/, warms the frame index with one
# run, then prints the best wall times of RUNS (default 3) alternating runs of
# `ffmpeg -ss 10 -t 100 -i SRC -map 0 -c copy OUT.mkv`, the copy and the audit,
# the ratio (copy + audit) / ffmpeg and the peak RSS of each. The audit keeps
# no payload lists: its peak RSS must stay under 200 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

runs=${1:-3}
use_built_cli timed-range-bench

source_file="$build/timed-range-bench-1080p-130s.mkv"
make_h264_aac_source "$source_file" 130
first=250   # 10 s: a key picture (2 s GOPs at 25 fps)
end=2750    # 100 s later
out_ffmpeg="$build/timed-range-bench-ffmpeg.mkv"
out_copy="$build/timed-range-bench-copy.mkv"
range=(--first-video-packet $first --end-video-packet $end)

# timed VAR_SECONDS VAR_RSS COMMAND...: runs COMMAND (its stdout dropped) and
# stores its wall seconds and peak RSS in MiB.
timed() {
  local -n seconds_out=$1 rss_out=$2
  shift 2
  local figures
  figures=$( { /usr/bin/time -f '%e %M' "$@" >/dev/null; } 2>&1 | tail -1)
  seconds_out=${figures% *}
  rss_out=$(awk -v k="${figures#* }" 'BEGIN { printf "%.1f", k / 1024 }')
}

cat "$source_file" >/dev/null
"$cli" copy-mkv-timed-range --input "$source_file" --output "$out_copy" "${range[@]}" >/dev/null  # index warm-up
best_ffmpeg= best_copy= best_audit=
for _ in $(seq "$runs"); do
  rm -f "$out_ffmpeg" "$out_copy"
  timed s ffmpeg_rss ffmpeg -nostdin -v error -y -ss 10 -t 100 -i "$source_file" -map 0 -c copy "$out_ffmpeg"
  if faster "$s" "$best_ffmpeg"; then best_ffmpeg=$s; fi
  timed s copy_rss "$cli" copy-mkv-timed-range --input "$source_file" --output "$out_copy" "${range[@]}"
  if faster "$s" "$best_copy"; then best_copy=$s; fi
  report=$("$cli" validate-mkv-timed-range --input "$source_file" --output "$out_copy" "${range[@]}")
  grep -q '"status":"PASSED"' <<<"$report" || { echo "audit did not pass: $report" >&2; exit 1; }
  timed s audit_rss "$cli" validate-mkv-timed-range --input "$source_file" --output "$out_copy" "${range[@]}"
  if faster "$s" "$best_audit"; then best_audit=$s; fi
done
rm -f "$out_ffmpeg" "$out_copy"
printf 'window [%d, %d) of %s: ffmpeg copy %.2f s (peak %s MiB), copy %.2f s (peak %s MiB), audit %.2f s (peak %s MiB), ratio %.3f\n' \
  $first $end "$(basename "$source_file")" "$best_ffmpeg" "$ffmpeg_rss" "$best_copy" "$copy_rss" "$best_audit" "$audit_rss" \
  "$(awk -v a="$best_copy" -v b="$best_audit" -v f="$best_ffmpeg" 'BEGIN { print (a + b) / f }')"
echo "target: peak RSS of copy and audit under 200 MB"
