#!/usr/bin/env bash
# Packet-order pts index build time against ffprobe's packet listing of the same
# file. Run by hand: bench/pts_index_build.sh [SECONDS]
# Makes a 1080p H.264 Matroska source (B-frames, 2 s GOPs) of SECONDS seconds
# (default 600) once under build/bench/ and prints the ratio
# index time / ffprobe time. The target is at most 1.5.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
build=build/bench

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_BUILD_TESTS=OFF \
  -DVELTRANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target veltrane-pts-index-bench >/dev/null

source_file="$build/pts-bench-1080p-${seconds}s.mkv"
if [ ! -s "$source_file" ]; then
  echo "making $source_file ($seconds s of 1080p H.264)..." >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -t "$seconds" \
    -c:v libx264 -preset ultrafast -bf 3 -g 50 -pix_fmt yuv420p "$source_file.part.mkv"
  mv "$source_file.part.mkv" "$source_file"
fi

now() { date +%s.%N; }

# Warm the page cache so that both runs read from memory.
cat "$source_file" >/dev/null

start=$(now)
ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags -of csv "$source_file" >/dev/null
ffprobe_seconds=$(awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }')

mapfile -t result < <("$build/bench/veltrane-pts-index-bench" "$source_file")
index_seconds=${result[0]}
frames=${result[1]}

printf 'source: %s (%s frames)\n' "$source_file" "$frames"
printf 'ffprobe packets: %.3f s\npts index build: %.3f s\n' "$ffprobe_seconds" "$index_seconds"
printf 'ratio: %.3f (target <= 1.5)\n' "$(awk -v a="$index_seconds" -v b="$ffprobe_seconds" 'BEGIN { print a / b }')"
