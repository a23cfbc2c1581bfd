#pragma once
// A summary of a render plan for the tool: how many operations it holds of
// each kind, whether every operation may copy its source's audio unchanged,
// and which video ranges will be packet-copied. It reads the plan only.

#include <cstdint>
#include <string>
#include <vector>

#include "project/render_plan.h"

namespace veltrane::cli {

struct RenderReportRange {
  std::uint64_t operation_index = 0;  // position in the plan, counting every operation
  std::string source_uuid;
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame = 0;  // exclusive
  std::string execution = "packet-copy-selected";
};

struct RenderReport {
  std::uint64_t planned_operations = 0;
  std::uint64_t copy_operations = 0;
  std::uint64_t encode_operations = 0;
  std::uint64_t audio_operations = 0;
  bool audio_ready = false;
  std::vector<RenderReportRange> copy_ranges;

  static RenderReport from_plan(const project::RenderPlan& plan);

  // The "render-report-v1" text: one compact line without a line feed, which
  // the completion check reads back by plain substring search.
  std::string to_json() const;
};

}  // namespace veltrane::cli
