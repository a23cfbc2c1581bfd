#pragma once
// Judgements the edit export makes on cached data and step outcomes rather than
// on media: a kept frame the source's caches already know to be damaged, and a
// whole-file copy that failed in one recoverable way. Neither reports an error
// of its own. Internal to the edit export.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/step_outcome.h"
#include "media/export/edit_ranges.h"
#include "media/index/navigation_export.h"

namespace veltrane::media::exporting {

// The failed export (failure_report) naming the first frame of `damage`'s list
// that lies in one of `exported`, or none; its cause names the source as
// `source` says it. None also when `selected` is not empty and does not hold
// the damaged video's stream.
std::optional<core::StepOutcome> edit_damage_failure(const std::string& source, const index::CachedVideoDamage& damage,
                                               const std::vector<FrameRange>& removed,
                                               const std::vector<FrameRange>& exported,
                                               const std::vector<std::uint64_t>& selected);

// `edit_damage_failure` for the damage the source's caches record for its first
// video stream with `frame_count` frames; none when no usable cache exists.
// Refuses an edit before any file is written.
std::optional<core::StepOutcome> cached_edit_damage_failure(const std::string& input, std::uint64_t frame_count,
                                                      const std::vector<FrameRange>& removed,
                                                      const std::vector<FrameRange>& exported,
                                                      const std::vector<std::uint64_t>& selected);
// The same for the session's source, whose decoded index it reads once.
std::optional<core::StepOutcome> cached_edit_damage_failure(const index::SourceSession& session, std::uint64_t frame_count,
                                                      const std::vector<FrameRange>& removed,
                                                      const std::vector<FrameRange>& exported,
                                                      const std::vector<std::uint64_t>& selected);

// True only for a whole-file copy export (`export_mkv_outcome`) that failed in
// its copy while writing packets with FFmpeg's invalid-argument error, a
// failure a second attempt may recover from.
bool recoverable_copy_timestamp_failure(const core::StepOutcome& export_outcome);

}  // namespace veltrane::media::exporting
