// The recording repair's bench program, run by bench/recording_repair.sh:
//   damage SOURCE OUTPUT   adds a DVB teletext stream to SOURCE and damages
//                          the copy in three places (video in a middle GOP,
//                          audio, teletext) through the tests' damage writer
//   repair DAMAGED OUTPUT  repairs DAMAGED and prints, one per line: wall
//                          seconds, the scan's wall seconds, CPU seconds,
//                          the scan's CPU seconds, peak RSS in MiB, and
//                          whether the video was rebuilt (0 or 1)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "media/staging/recover_zavodovidod.h"
#include "tests/support/broadcast_streams.h"

namespace {

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int damage(const std::filesystem::path& source, const std::filesystem::path& output) {
  const std::filesystem::path with_teletext = output.string() + ".teletext.ts";
  veltrane::test::add_teletext_streams(source, with_teletext, {veltrane::test::TeletextTrack{}});
  using veltrane::test::TsDamage;
  // Stream order of the sources: video, AAC, LATM AAC, teletext.
  veltrane::test::damage_transport_stream(with_teletext, output,
                                          {{TsDamage::cut_packets, 0, 300, 1, 2},
                                           {TsDamage::continuity_error, 1, 900, 1},
                                           {TsDamage::payload_flips, 3, 200, 0, 40}});
  std::filesystem::remove(with_teletext);
  return 0;
}

int repair(const std::filesystem::path& damaged, const std::filesystem::path& output) {
  const double start = wall_seconds(), start_cpu = cpu_seconds();
  double scan_start = 0, scan_end = 0, scan_cpu_start = 0, scan_cpu_end = 0;
  std::string phase;
  const std::string report = to_json(veltrane::media::staging::recover_zavodovidod(
      damaged, output,
      [&](const char* text, double) {
        if (phase == text) return;
        if (std::strcmp(text, "Scanning frames and audio for damage") == 0) {
          scan_start = wall_seconds();
          scan_cpu_start = cpu_seconds();
        } else if (phase == "Scanning frames and audio for damage") {
          scan_end = wall_seconds();
          scan_cpu_end = cpu_seconds();
        }
        phase = text;
      },
      {}));
  const double seconds = wall_seconds() - start, cpu = cpu_seconds() - start_cpu;
  if (report.find("\"status\":\"PASSED\"") == std::string::npos) {
    std::fprintf(stderr, "%s\n", report.c_str());
    return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f\n%.3f\n%.3f\n%.3f\n%.1f\n%d\n", seconds, scan_end - scan_start, cpu, scan_cpu_end - scan_cpu_start,
              static_cast<double>(usage.ru_maxrss) / 1024.0,
              report.find("\"video_reencoded\":true") != std::string::npos ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "damage") == 0) return damage(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "repair") == 0) return repair(argv[2], argv[3]);
  std::fprintf(stderr, "usage: veltrane-recording-repair-bench damage SOURCE OUTPUT | repair DAMAGED OUTPUT\n");
  return 2;
}
