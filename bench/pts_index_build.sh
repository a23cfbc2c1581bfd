#!/usr/bin/env bash
# Packet-order pts index build time against ffprobe's packet listing of the same
# file. Run by hand: bench/pts_index_build.sh [SECONDS]
# Makes a 1080p H.264 Matroska source (B-frames, 2 s GOPs) of SECONDS seconds
# (default 600) once under build/bench/ and prints the ratio
# index time / ffprobe time. The target is at most 1.5.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_common.sh

seconds=${1:-600}
build_bench veltrane-pts-index-bench

source_file="$build/pts-bench-1080p-${seconds}s.mkv"
make_h264_source "$source_file" "$seconds" ultrafast

# Warm the page cache so that both runs read from memory.
cat "$source_file" >/dev/null

ffprobe_seconds=$(ffprobe_packet_seconds "$source_file")

mapfile -t result < <("$build/bench/veltrane-pts-index-bench" "$source_file")
index_seconds=${result[0]}
frames=${result[1]}

printf 'source: %s (%s frames)\n' "$source_file" "$frames"
printf 'ffprobe packets: %.3f s\npts index build: %.3f s\n' "$ffprobe_seconds" "$index_seconds"
printf 'ratio: %.3f (target <= 1.5)\n' "$(awk -v a="$index_seconds" -v b="$ffprobe_seconds" 'BEGIN { print a / b }')"
