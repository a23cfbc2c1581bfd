// Builds the decoded frame index of one video stream in software and prints
// the wall time in seconds (first line) and the frame count (second line).
// Run by bench/index_build.sh, which compares it with a plain FFmpeg decode.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/json_text.h"
#include "media/index/fnv_hash.h"
#include "media/index/video_frame_index.h"

namespace {

// Fingerprint from the file's path, size and modification time: enough for a
// timing run, and as cheap as the real one, which reads only 128 KiB.
veltrane::media::SourceFingerprint bench_fingerprint(const std::filesystem::path& path) {
  const std::string key = std::filesystem::canonical(path).string() + "|" +
                          std::to_string(std::filesystem::file_size(path)) + "|" +
                          std::to_string(std::filesystem::last_write_time(path).time_since_epoch().count());
  const std::string uuid = "source-" + veltrane::media::hash_text(key);
  return {"{\"source_uuid\":\"" + uuid + "\"}", uuid};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: veltrane-index-bench SOURCE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string index = veltrane::media::build_video_frame_index(argv[1], 0, false, bench_fingerprint);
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
