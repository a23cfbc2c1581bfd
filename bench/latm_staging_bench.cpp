// Stages SOURCE (a transport stream with LATM audio) whole-file beside
// OUTPUT's name and prints the wall time in seconds, "staged" and the peak
// resident memory of the process in MiB, one per line. Run by
// bench/latm_staging.sh, which compares it with an FFmpeg stream copy to NUT.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "media/staging/latm_normalized_input.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: veltrane-latm-staging-bench SOURCE OUTPUT\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  {
    const veltrane::media::staging::LatmNormalizedInput input(argv[1], argv[2], {}, {}, 0);
    error = input.staging_path.empty() && input.error.empty() ? "source passed through" : input.error;
  }  // the staging file goes with the object, as it does for an export
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f\nstaged\n%.1f\n", seconds.count(), static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
