// The legacy-timing staging bench: makes its sources through the test-support
// writers and stages them. Run by bench/legacy_timing.sh.
//   veltrane-legacy-timing-bench pack UNPACKED.avi OUT.avi   (packs DivX B-frames)
//   veltrane-legacy-timing-bench swap SOURCE.ts OUT.ts       (reverses the last pts pair)
//   veltrane-legacy-timing-bench stage SOURCE OUTPUT FRAMES
// "stage" prints the wall time in seconds, "staged", the process's CPU time
// (user plus system) and its peak resident memory in MiB, one per line.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "media/staging/legacy_timing_input.h"
#include "tests/support/legacy_sources.h"

namespace {

// User plus system time of the whole process so far, in seconds.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int stage(const char* source, const char* output, std::uint64_t frames) {
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  {
    // Each phase's start, wall and CPU time, goes to standard error, so a run
    // shows where its time goes also on a loaded machine.
    const auto phase = [&start](const char* text) {
      const std::chrono::duration<double> at = std::chrono::steady_clock::now() - start;
      std::fprintf(stderr, "%8.3f s wall %8.3f s CPU  %s\n", at.count(), process_cpu_seconds(), text);
    };
    const veltrane::media::staging::LegacyTimingInput input(source, output, frames, phase);
    error = input.changed() ? "" : input.error.empty() ? "source passed through" : input.error;
  }  // the staging file goes with the object, as it does for an export
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double cpu = process_cpu_seconds();
  std::fprintf(stderr, "%8.3f s wall %8.3f s CPU  done\n", seconds.count(), cpu);
  std::printf("%.3f\nstaged\n%.3f\n%.1f\n", seconds.count(), cpu, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pack" && argc == 4) {
      veltrane::test::PackedDivxOptions options;
      veltrane::test::pack_divx(argv[2], argv[3], options);
      return 0;
    }
    if (mode == "swap" && argc == 4) {
      veltrane::test::swap_largest_pts_pair(argv[2], argv[3]);
      return 0;
    }
    if (mode == "stage" && argc == 5) return stage(argv[2], argv[3], std::stoull(argv[4]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: veltrane-legacy-timing-bench pack|swap IN OUT | stage SOURCE OUTPUT FRAMES\n");
  return 2;
}
