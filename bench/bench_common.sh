# Shared set-up of the bench scripts, sourced from the project root:
#   source bench/bench_common.sh
# The sources and the Release build of the bench programs live under build/bench/.

build=build/bench

# build_bench TARGET: configures the Release build with the bench programs and builds TARGET.
build_bench() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_BUILD_TESTS=OFF \
    -DVELTRANE_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target "$1" --parallel 3 >/dev/null
}

# make_h264_source FILE SECONDS PRESET [RATE]: a 1080p H.264 Matroska source
# (B-frames in x264's default pyramid, GOPs of 50 pictures) of SECONDS seconds
# at RATE frames per second (default 25), made once with the x264 PRESET and kept.
make_h264_source() {
  local file=$1 seconds=$2 preset=$3 rate=${4:-25}
  if [ ! -s "$file" ]; then
    echo "making $file ($seconds s of 1080p H.264 at $rate fps)..." >&2
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=$rate" -t "$seconds" \
      -c:v libx264 -preset "$preset" -bf 3 -g 50 -pix_fmt yuv420p "$file.part.mkv"
    mv "$file.part.mkv" "$file"
  fi
}

# use_bench_caches FOLDER: gives the runs their own index caches under build/bench/FOLDER.
use_bench_caches() {
  export LOCALAPPDATA="$build/$1"
  mkdir -p "$LOCALAPPDATA"
}

# use_built_cli NAME: builds veltrane-cli (Release), sets `cli` to it and gives
# the runs their own index caches under build/bench/NAME-cache.
use_built_cli() {
  build_bench veltrane-cli
  cli="$build/cli/veltrane-cli"
  use_bench_caches "$1-cache"
}

# use_built_worker: builds veltrane-worker (Release) and sets `worker` to it.
use_built_worker() {
  build_bench veltrane-worker
  worker="$build/worker/veltrane-worker"
}

now() { date +%s.%N; }

# use_worker_or_build: `worker` is WORKER when set (another build's worker, an
# older commit's say), else the Release build's, built first.
use_worker_or_build() {
  if [ -z "${WORKER:-}" ]; then build_bench veltrane-worker; fi
  worker=${WORKER:-$build/worker/veltrane-worker}
  mkdir -p "$build"
}

# seconds_since START: the seconds from START (a now value) to now.
seconds_since() { awk -v a="$(now)" -v b="$1" 'BEGIN { print a - b }'; }

# time_and_peak COMMAND...: "seconds peak-KiB" of one run of COMMAND (its own
# output and exit status are dropped; time writes to a file, since the
# command's standard error is silenced).
time_and_peak() {
  local report
  report=$(mktemp)
  /usr/bin/time -o "$report" -f '%e %M' "$@" >/dev/null 2>/dev/null || true
  tail -n 1 "$report"
  rm -f "$report"
}

# measure COMMAND...: "wall cpu peak-KiB" of one run of COMMAND (its output dropped).
measure() {
  local report
  report=$(mktemp)
  /usr/bin/time -o "$report" -f '%e %U %S %M' "$@" >/dev/null 2>/dev/null || true
  tail -n 1 "$report" | awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }'
  rm -f "$report"
}

# mib KIB: kibibytes as mebibytes with one decimal.
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# median VALUES...: the middle value of decimal numbers (the mean of the two middle ones for an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# faster SECONDS BEST: whether SECONDS beats BEST (both decimal), always true while BEST is empty.
faster() { [ -z "$2" ] || awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

# ffprobe_packet_seconds FILE: the time ffprobe takes to list the video packets of FILE.
ffprobe_packet_seconds() {
  local start
  start=$(now)
  ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags -of csv "$1" >/dev/null
  seconds_since "$start"
}

# make_h264_aac_source FILE SECONDS [HEIGHT]: testsrc2 at HEIGHT (1080, or 2160
# for 3840x2160) and 25 fps (x264 ultrafast, B-frames, 2 s GOPs) with a 48 kHz
# stereo AAC tone, made once and kept.
make_h264_aac_source() {
  local file=$1 seconds=$2 height=${3:-1080}
  if [ ! -s "$file" ]; then
    echo "making $file ($seconds s of ${height}p H.264 + AAC)..." >&2
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$((height * 16 / 9))x$height:rate=25" \
      -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" -ac 2 \
      -c:v libx264 -preset ultrafast -bf 3 -g 50 -pix_fmt yuv420p -c:a aac -b:a 128k "$file.part.mkv"
    mv "$file.part.mkv" "$file"
  fi
}

# make_h264_aac51_source FILE SECONDS: make_h264_aac_source's 1080p25 picture
# with six 48 kHz tones as 5.1 AAC (384 kb/s), made once and kept.
make_h264_aac51_source() {
  local file=$1 seconds=$2 inputs=() i
  if [ ! -s "$file" ]; then
    echo "making $file ($seconds s of 1080p H.264 + 5.1 AAC)..." >&2
    for i in 300 500 700 60 900 1100; do inputs+=(-f lavfi -i "sine=frequency=$i:sample_rate=48000"); done
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" "${inputs[@]}" -t "$seconds" \
      -filter_complex "[1:a][2:a][3:a][4:a][5:a][6:a]amerge=inputs=6,aformat=channel_layouts=5.1[a]" \
      -map 0:v -map "[a]" -c:v libx264 -preset ultrafast -bf 3 -g 50 -pix_fmt yuv420p -c:a aac -b:a 384k \
      "$file.part.mkv"
    mv "$file.part.mkv" "$file"
  fi
}

# make_long_h264_aac_source FILE MINUTES: MINUTES copies of one generated minute
# of make_h264_aac_source joined by the concat demuxer (-c copy), made once and
# kept. Each copy is placed exactly 60 s after the one before, so the pictures
# stay on the 25 fps grid across the joins (the AAC priming makes the file a
# little longer than its pictures).
make_long_h264_aac_source() {
  local file=$1 minutes=$2 minute="$build/export-bench-1080p-60s.mkv"
  make_h264_aac_source "$minute" 60
  if [ ! -s "$file" ]; then
    echo "making $file ($minutes copies of one minute)..." >&2
    local list="$build/export-bench-concat.txt"
    for _ in $(seq "$minutes"); do printf "file '%s'\nduration 60\n" "$(basename "$minute")"; done >"$list"
    ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$list" -map 0 -c copy "$file.part.mkv"
    mv "$file.part.mkv" "$file"
  fi
}

# make_ac3_surround_source FILE SECONDS: a 5.1 AC-3 (448 kb/s) MPEG-TS of six
# tones whose level swells and falls over 20 s, made once and kept.
make_ac3_surround_source() {
  local file=$1 seconds=$2 inputs=() i
  if [ ! -s "$file" ]; then
    echo "making $file ($seconds s of 5.1 AC-3 in MPEG-TS)..." >&2
    for i in 300 500 700 60 900 1100; do inputs+=(-f lavfi -i "sine=frequency=$i:sample_rate=48000"); done
    ffmpeg -nostdin -v error -y "${inputs[@]}" -t "$seconds" \
      -filter_complex "amerge=inputs=6,volume='0.2+0.15*sin(2*PI*t/20)':eval=frame,aformat=channel_layouts=5.1(side)" \
      -c:a ac3 -b:a 448k -f mpegts "$file.part.ts"
    mv "$file.part.ts" "$file"
  fi
}

# make_hevc_source FILE SECONDS: a 1080p25 HEVC Matroska source (libx265
# ultrafast, 2 s GOPs) of SECONDS seconds, made once and kept.
make_hevc_source() {
  local file=$1 seconds=$2
  if [ ! -s "$file" ]; then
    echo "making $file ($seconds s of 1080p HEVC)..." >&2
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -t "$seconds" \
      -c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=50 -pix_fmt yuv420p "$file.part.mkv"
    mv "$file.part.mkv" "$file"
  fi
}
