// Builds the navigation of the first video stream with no cache (a fresh index
// cache folder, software decoding only so the timed samples do not count) and
// prints the wall time in seconds, the "index_selection" word and the
// "metadata_bytes_read" value (0 when absent), one per line. Run by
// bench/navigation.sh, which compares it with an ffprobe packet listing.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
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

  const auto [navigation, seconds] = veltrane::bench::timed([&] {
    return veltrane::media::index::load_or_build_video_navigation(argv[1], false, 0, {},
                                                                  veltrane::media::index::source_identity_fingerprint);
  });
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (veltrane::bench::report_error(navigation)) return 1;
  std::printf("%.3f\n%s\n%s\n", seconds, veltrane::bench::bare_value(navigation, "index_selection").c_str(),
              veltrane::bench::bare_value(navigation, "metadata_bytes_read").c_str());
  return 0;
}
