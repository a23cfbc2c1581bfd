#!/usr/bin/env bash
# Peak resident memory of the index and navigation modes on a long source with
# tiny frames, where the per-frame cost shows: each mode cold (no cache) and
# answered from its cache, against ffprobe's peak on the same file. Run by hand:
#   bench/index_memory.sh [SECONDS]
# Makes a 32x32 60 fps H.264 transport stream of SECONDS seconds (default 1200:
# 72,000 frames) once under build/bench/ and measures each run with
# /usr/bin/time (maximum resident set). A transport stream is navigated by a
# full decode, so every mode builds the decoded index. Target for every mode:
# at most 100 MB plus 200 bytes per frame (1 MB = 1,000,000 bytes).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-1200}
use_worker_or_build

source_file="$build/index-memory-32x32-60fps-${seconds}s.ts"
if [ ! -s "$source_file" ]; then
  echo "making $source_file ($seconds s of 32x32 H.264 at 60 fps)..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=32x32:rate=60" -t "$seconds" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$source_file.part.ts"
  mv "$source_file.part.ts" "$source_file"
fi
cat "$source_file" >/dev/null  # warm the page cache
frames=$((seconds * 60))
target_kb=$(((100000000 + 200 * frames) / 1000))

cache_home=$(mktemp -d)
trap 'rm -rf "$cache_home" "$cache_home.time"' EXIT

# peak_kb COMMAND...: the command's maximum resident set in kB (1000 bytes); its output is dropped.
peak_kb() {
  /usr/bin/time -f '%M' -o "$cache_home.time" "$@" >/dev/null 2>&1 || true
  echo $(($(tail -n 1 "$cache_home.time") * 1024 / 1000))
}

# measure LABEL CLEAR MODE...: runs the worker mode with a cache folder that is
# emptied first when CLEAR is "cold", and prints its peak against the target.
measure() {
  local label=$1 clear=$2
  shift 2
  [ "$clear" = cold ] && rm -rf "${cache_home:?}"/*
  local kb
  kb=$(LOCALAPPDATA="$cache_home" peak_kb "$worker" "$1" --input "$source_file" "${@:2}")
  printf '%-44s %7.1f MB  (%.2f of target, %.2f of ffprobe -show_frames)\n' "$label" \
    "$(awk -v k="$kb" 'BEGIN { print k / 1000 }')" \
    "$(awk -v k="$kb" -v t="$target_kb" 'BEGIN { print k / t }')" \
    "$(awk -v k="$kb" -v f="$ffprobe_kb" 'BEGIN { print k / f }')"
}

ffprobe_kb=$(peak_kb ffprobe -v error -select_streams v:0 -show_frames -of compact "$source_file")
ffprobe_packets_kb=$(peak_kb ffprobe -v error -select_streams v:0 -show_packets -of compact "$source_file")

printf 'source: %s (%s frames)\n' "$source_file" "$frames"
printf 'target: %.1f MB (100 MB + 200 bytes per frame)\n' "$(awk -v t="$target_kb" 'BEGIN { print t / 1000 }')"
printf '%-44s %7.1f MB\n' "ffprobe -show_frames" "$(awk -v k="$ffprobe_kb" 'BEGIN { print k / 1000 }')"
printf '%-44s %7.1f MB\n' "ffprobe -show_packets" "$(awk -v k="$ffprobe_packets_kb" 'BEGIN { print k / 1000 }')"
measure "--source-info, cold" cold --source-info
measure "--source-info, cached" warm --source-info
measure "--navigation-info, from the decoded cache" warm --navigation-info
measure "--navigation-info, cached" warm --navigation-info
measure "--navigation-info, cold" cold --navigation-info
measure "--navigation-info software, cold" cold --navigation-info --index-decoder software
