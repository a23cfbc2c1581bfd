// Builds the navigation of the first video stream with no cache (a fresh index
// cache folder, software decoding only so the timed samples do not count) and
// prints the wall time in seconds, the "index_selection" word and the
// "metadata_bytes_read" value (0 when absent), one per line. Run by
// bench/navigation.sh, which compares it with an ffprobe packet listing.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json_text.h"
#include "media/index/source_fingerprint.h"
#include "media/index/video_navigation.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: veltrane-navigation-bench SOURCE\n");
    return 2;
  }
  char folder_template[] = "/tmp/veltrane-navigation-bench-XXXXXX";
  const char* folder = ::mkdtemp(folder_template);
  if (folder == nullptr) return 1;
  ::setenv("LOCALAPPDATA", folder, 1);

  const auto start = std::chrono::steady_clock::now();
  const std::string navigation = veltrane::media::load_or_build_video_navigation(
      argv[1], false, 0, {}, veltrane::media::source_identity_fingerprint);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (navigation.find("\"error\"") != std::string::npos) {
    std::fprintf(stderr, "%s\n", navigation.c_str());
    return 1;
  }
  const auto value = [&](const char* key) {
    const std::string pattern = std::string("\"") + key + "\":";
    const std::size_t at = navigation.find(pattern);
    if (at == std::string::npos) return std::string("0");
    const std::size_t start_at = at + pattern.size();
    return navigation.substr(start_at, navigation.find_first_of(",}", start_at) - start_at);
  };
  std::printf("%.3f\n%s\n%s\n", elapsed.count(), value("index_selection").c_str(), value("metadata_bytes_read").c_str());
  return 0;
}
