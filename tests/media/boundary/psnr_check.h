#pragma once
// Pictures of a re-encoded segment against the source frames they stand for,
// by FFmpeg's psnr filter.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "tests/support/test_process.h"

namespace veltrane::test {

// Average PSNR of the (end - first) pictures of `output` from its picture
// `output_first` on against source display frames [first, end); 0 when FFmpeg
// cannot tell.
inline double psnr_against_source(const std::filesystem::path& output, const std::filesystem::path& source,
                                  std::uint64_t first, std::uint64_t end, std::uint64_t output_first = 0) {
  const std::string graph = "[1:v]trim=start_frame=" + std::to_string(first) + ":end_frame=" + std::to_string(end) +
                            ",setpts=PTS-STARTPTS[r];[0:v]trim=start_frame=" + std::to_string(output_first) +
                            ":end_frame=" + std::to_string(output_first + end - first) +
                            ",setpts=PTS-STARTPTS[o];[o][r]psnr";
  const ProgramRun run = run_program({"ffmpeg", "-nostdin", "-v", "info", "-i", output.string(), "-i",
                                      source.string(), "-lavfi", graph, "-f", "null", "-"});
  const auto at = run.err.find("average:");
  if (run.exit_code != 0 || at == std::string::npos) return 0.0;
  const std::string value = run.err.substr(at + 8, run.err.find(' ', at) - at - 8);
  return value == "inf" ? std::numeric_limits<double>::infinity() : std::stod(value);
}

}  // namespace veltrane::test
