#pragma once
// The picture-size tools for broadcast recordings that change size in
// mid-stream: the scan of the sizes that occur and the filter that keeps one.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/step_outcome.h"
#include "worker/dispatch.h"

namespace veltrane::media::index {
struct SourceSession;
}

namespace veltrane::worker {

// The edit export the picture-size filter writes through: every deliverable
// stream, cut by smart render with default transforms and transport-stream
// settings, always read back, through the filter's one open of the source.
core::StepOutcome dimension_filter_export(const media::index::SourceSession& source, const std::string& output,
                                          std::uint64_t frame_count,
                                          const std::vector<std::pair<std::uint64_t, std::uint64_t>>& removed);

// --raz-dimensions --input PATH --sample-seconds X
// The "dimension-scan-v1" report; exit 0 when it passed, else 5. A malformed
// number reaches the outer handler (exit 2).
int run_raz_dimensions(const ModeOptions& options);

// --raz-filter --input PATH --output PATH --width N --height N
// The "dimension-filter-v1" report, the output written by the edit export
// (smart render, every stream, validated); exit 0 when it passed, else 5. The
// height is read before the width; a malformed one reaches the outer handler.
int run_raz_filter(const ModeOptions& options);

}  // namespace veltrane::worker
