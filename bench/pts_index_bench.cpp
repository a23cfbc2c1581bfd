// Builds the packet-order presentation-timestamp index of the first video
// stream (no cache) and prints the wall time in seconds (first line) and the
// frame count (second line). Run by bench/pts_index_build.sh, which compares it
// with an ffprobe packet listing of the same file.

#include <chrono>
#include <cstdio>
#include <string>

#include "media/index/frame_pts_index.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: veltrane-pts-index-bench SOURCE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string index =
      veltrane::media::build_video_frame_pts_index(argv[1], 0);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (index.find("\"error\"") != std::string::npos) {
    std::fprintf(stderr, "%s\n", index.c_str());
    return 1;
  }
  const std::size_t at = index.find("\"frame_count\":");
  const std::size_t end = index.find(',', at);
  std::printf("%.3f\n%s\n", elapsed.count(), index.substr(at + 14, end - at - 14).c_str());
  return 0;
}
