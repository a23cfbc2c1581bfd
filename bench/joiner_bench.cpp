// Joins INPUT... into OUTPUT (any joiner container; it must not exist) with validation
// on or off and prints the wall time in seconds, the join's status, the CPU
// time (user + system) in seconds and the peak resident memory of the process
// in MiB, one per line. Run by bench/joiner.sh, which compares it with
// FFmpeg's concat demuxer copying the same pieces.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "media/convert/media_joiner.h"

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[1], "validate") != 0 && std::strcmp(argv[1], "plain") != 0)) {
    std::fprintf(stderr, "usage: veltrane-joiner-bench validate|plain OUTPUT INPUT...\n");
    return 2;
  }
  const bool validate = std::strcmp(argv[1], "validate") == 0;
  const std::vector<std::string> inputs(argv + 3, argv + argc);
  const auto [report, seconds] = veltrane::bench::timed(
      [&] { return to_json(veltrane::media::convert::join_media_files(inputs, argv[2], {}, validate)); });
  return veltrane::bench::print_passed_run(report, seconds, true);
}
