#pragma once
// The "title-media-v1" report of a title card as a value.

#include <cstdint>
#include <string>

#include "core/step_outcome.h"

namespace veltrane::media::convert {

struct TitleMediaReport {
  core::StepStatus status = core::StepStatus::failed;
  std::string error;  // why it failed (status failed)
  std::int64_t frames = 0;
  std::uint64_t packets = 0;
  std::uint64_t streams = 0;
  double duration_seconds = 0;

  bool passed() const { return status == core::StepStatus::passed; }
};

// PASSED with frames, packets, streams and the duration, or a FAILED / FAILED
// VALIDATION object with an "error".
std::string to_json(const TitleMediaReport& report);

}  // namespace veltrane::media::convert
