// Runs the container remux (copy and read-back audit) of SOURCE to OUTPUT
// and prints the wall time in seconds, the report's status and the peak
// resident memory of the process in MiB, one per line. Run by
// bench/remux.sh, which compares it with an FFmpeg stream copy.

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
    return to_json(
        veltrane::media::convert::remux_media_container(argv[1], argv[2], {}, {}, {}, nullptr, false, true, nullptr));
  });
  return veltrane::bench::print_passed_run(report, seconds);
}
