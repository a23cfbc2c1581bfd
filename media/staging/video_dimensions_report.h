#pragma once
// What the picture-size scan and filter return, as values, and the one
// writer of each ("dimension-scan-v1", "dimension-filter-v1").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/step_outcome.h"

namespace veltrane::media::staging {

// One picture size of the scan, with its totals.
struct DimensionScanEntry {
  int width = 0;
  int height = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t first_frame = 0;
  std::uint64_t last_frame = 0;
};

struct DimensionScanReport {
  bool passed = false;
  std::string error;   // the failure's message
  std::string detail;  // which file and why, when the input is at fault
  double sample_interval_seconds = 0.0;
  std::uint64_t frame_count = 0;
  std::vector<DimensionScanEntry> dimensions;  // ascending by width, then height
};

struct DimensionFilterReport {
  bool passed = false;  // the edit export passed
  std::string error;    // a failure before the export ran
  std::string detail;   // which file and why, when the input is at fault
  int width = 0;
  int height = 0;
  std::uint64_t source_frames = 0;
  std::uint64_t kept_frames = 0;
  std::uint64_t removed_ranges = 0;
  core::StepOutcome edit_export;  // the export's outcome, its report nested as written
};

// {"schema","status":"FAILED","error"} for a failure, and its "detail" when set.
std::string to_json(const DimensionScanReport& report);
std::string to_json(const DimensionFilterReport& report);

}  // namespace veltrane::media::staging
