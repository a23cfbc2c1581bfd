#pragma once
// Pictures of a re-encoded segment against the source frames they stand for,
// by FFmpeg's psnr filter.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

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

// PSNR-Y of every picture of `output` against the source display frames it
// stands for, the frames of `kept` ([first, end) pairs) in order; as many
// scores as FFmpeg pairs pictures (fewer when the output lacks some),
// infinity for equal pictures.
inline std::vector<double> picture_psnr_y(const std::filesystem::path& output, const std::filesystem::path& source,
                                          const std::vector<std::pair<std::uint64_t, std::uint64_t>>& kept) {
  std::string select;
  for (const auto& [first, end] : kept) {
    select += (select.empty() ? "" : "+") + std::string("between(n,") + std::to_string(first) + "," +
              std::to_string(end - 1) + ")";
  }
  const std::string graph = "[1:v]select='" + select + "',settb=AVTB,setpts=N[r];[0:v]settb=AVTB,setpts=N[o];[o][r]psnr=stats_file=-";
  const ProgramRun run = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", output.string(), "-i",
                                      source.string(), "-lavfi", graph, "-f", "null", "-"});
  std::vector<double> scores;
  for (std::size_t at = run.out.find("psnr_y:"); at != std::string::npos; at = run.out.find("psnr_y:", at + 1)) {
    const std::string value = run.out.substr(at + 7, run.out.find(' ', at) - at - 7);
    scores.push_back(value == "inf" ? std::numeric_limits<double>::infinity() : std::stod(value));
  }
  return scores;
}

}  // namespace veltrane::test
