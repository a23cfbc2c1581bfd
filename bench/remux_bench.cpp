// Runs the container remux (copy and read-back audit) of SOURCE to OUTPUT
// and prints the wall time in seconds, the report's status and the peak
// resident memory of the process in MiB, one per line. Run by
// bench/remux.sh, which compares it with an FFmpeg stream copy.

#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "media/convert/remux_media_container.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: veltrane-remux-bench SOURCE OUTPUT\n");
    return 2;
  }
  const auto [report, seconds] = veltrane::bench::timed([&] {
    return veltrane::media::remux_media_container(argv[1], argv[2], {}, {}, {}, nullptr, false, true, nullptr);
  });
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const std::string status = veltrane::bench::bare_value(report, "status");
  if (status != "\"PASSED\"") {
    std::fprintf(stderr, "%s\n", report.c_str());
    return 1;
  }
  std::printf("%.3f\n%s\n%.1f\n", seconds, status.c_str(), static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
