#pragma once
// What the hardware self-test returns, as values, and its one writer
// ("hardware-self-test-v1").

#include <cstdint>
#include <string>
#include <vector>

#include "media/transcode/hardware_benchmarks.h"

namespace veltrane::media::transcode {

struct HardwareSelfTestReport {
  bool passed = false;
  std::string early_reason;  // set when the run stopped before its benchmarks' report
  std::uint64_t sample_frames = 0;
  std::int32_t benchmark_width = 0;
  std::int32_t benchmark_height = 0;
  std::string source_codec;
  BenchmarkResult software_decode;
  BenchmarkResult hardware_cpu_decode;
  BenchmarkResult hardware_gpu_decode;
  BenchmarkResult software_index;
  BenchmarkResult hardware_index;
  bool index_metadata_match = false;
  std::vector<EncoderComparison> encoders;
  bool recommend_preview_hardware = false;
  bool recommend_full_transcode_hardware = false;
};

// The one-line report, or its three-key early form {"schema","status","reason"}.
std::string to_json(const HardwareSelfTestReport& report);

}  // namespace veltrane::media::transcode
