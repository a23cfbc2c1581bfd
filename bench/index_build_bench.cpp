// Builds the decoded frame index of one video stream in software and prints
// the wall time in seconds (first line) and the frame count (second line).
// Run by bench/index_build.sh, which compares it with a plain FFmpeg decode.

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "core/json_text.h"
#include "media/index/fnv_hash.h"
#include "media/index/video_frame_index.h"

namespace {

// Fingerprint from the file's path, size and modification time: enough for a
// timing run, and as cheap as the real one, which reads only 128 KiB.
veltrane::media::index::SourceFingerprint bench_fingerprint(const std::filesystem::path& path) {
  const std::string key = std::filesystem::canonical(path).string() + "|" +
                          std::to_string(std::filesystem::file_size(path)) + "|" +
                          std::to_string(std::filesystem::last_write_time(path).time_since_epoch().count());
  const std::string uuid = "source-" + veltrane::media::index::hash_text(key);
  return {"{\"source_uuid\":\"" + uuid + "\"}", uuid};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: veltrane-index-bench SOURCE\n");
    return 2;
  }
  const auto [index, seconds] = veltrane::bench::timed(
      [&] { return veltrane::media::index::build_video_frame_index(argv[1], 0, false, bench_fingerprint); });
  if (veltrane::bench::report_error(index)) return 1;
  std::printf("%.3f\n%s\n", seconds, veltrane::bench::bare_value(index, "frame_count").c_str());
  return 0;
}
