// Builds the packet-order presentation-timestamp index of the first video
// stream (no cache) and prints the wall time in seconds (first line) and the
// frame count (second line). Run by bench/pts_index_build.sh, which compares it
// with an ffprobe packet listing of the same file.

#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "media/index/frame_pts_index.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: veltrane-pts-index-bench SOURCE\n");
    return 2;
  }
  const auto [index, seconds] =
      veltrane::bench::timed([&] { return veltrane::media::index::build_video_frame_pts_index(argv[1], 0); });
  if (veltrane::bench::report_error(index)) return 1;
  std::printf("%.3f\n%s\n", seconds, veltrane::bench::bare_value(index, "frame_count").c_str());
  return 0;
}
