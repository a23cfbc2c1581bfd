/*
 * Exports a saved project by turning the segments it keeps into the complementary list of frames
 * to remove, which is what the edit export takes. The output path is checked first, then the
 * source is opened once and that session serves the frame count, the change check and the export.
 * Each check that fails returns a failure report, so the export runs only after all of them have
 * passed.
 */
#include "project/interchange/saved_project_export.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "media/export/edit_export_report.h"
#include "media/index/frame_count_check.h"
#include "media/index/source_session.h"
#include "project/frame_range_check.h"

namespace veltrane::project::interchange {

// The segments must already end within frame_count, as a gap before a later segment is written
// unclipped; export_saved_project checks this beforehand. For example, kept 10-20, 15-30 and 40-50
// of 60 frames give removed 0-10, 30-40 and 50-60. With nothing kept, all frames are removed.
std::vector<media::exporting::FrameRange> removed_around(std::vector<media::exporting::FrameRange> kept,
                                                         std::uint64_t frame_count) {
  std::sort(kept.begin(), kept.end());
  std::vector<media::exporting::FrameRange> removed;
  std::uint64_t cursor = 0;
  for (const auto& [first, end] : kept) {
    if (cursor < first) removed.emplace_back(cursor, first);
    // The maximum keeps a segment nested in an earlier one from moving the cursor back, which
    // would list kept frames as removed.
    cursor = std::max(cursor, end);
  }
  if (cursor < frame_count) removed.emplace_back(cursor, frame_count);
  return removed;
}

core::StepOutcome export_saved_project(const SavedProjectExportRequest& request) {
  const SavedEdit& project = request.project;
  const std::filesystem::path source = std::filesystem::u8path(project.source_path);
  // The project file counts as an input beside the source, so both are handed to the output check.
  const auto refusal = media::exporting::edit_output_refusal({source, request.project_path}, request.output);
  if (refusal) {
    return media::exporting::failure_report(refusal->reason, {}, {}, project.selected_streams, {}, refusal->cause);
  }
  const media::index::SourceSession session = media::index::open_source_session(project.source_path);
  // None when the index cannot be made (also when the source changed while it
  // was read). A source changed since it was opened is refused on the change
  // itself: its count is no measure of the project.
  const std::optional<std::uint64_t> counted = media::index::session_frame_count(session);
  // The 0 that stands for a missing count gets past the segment check only when the project has no
  // segments, because a segment without a count is refused.
  const std::uint64_t frame_count = counted.value_or(0);
  if (!media::index::source_unchanged(session)) {
    const std::string reason = media::index::source_change_reason(session);
    core::StepOutcome failed = media::exporting::failure_report(reason, {}, {}, project.selected_streams);
    failed.phase = "source";
    return failed;
  }
  if (const std::optional<std::string> outside = segments_refusal(project.segments, counted)) {
    return media::exporting::failure_report(*outside, {}, {}, project.selected_streams);
  }
  // The check above has shown that each segment is non-empty and ends within frame_count, as
  // removed_around needs.
  const std::vector<media::exporting::FrameRange> removed = removed_around(project.segments, frame_count);
  // The session is passed by address and stays owned by this function, so it outlives the call.
  return media::exporting::export_mkv_edits({.output = request.output,
                                             .frame_count = frame_count,
                                             .removed = removed,
                                             .selected = project.selected_streams,
                                             .mode = request.mode,
                                             .audio_offset_ms = project.audio_offset_ms,
                                             .audio = request.audio,
                                             .video = request.video,
                                             .ts_options = request.transport,
                                             .chapter_frames = project.chapter_markers,
                                             .validate = request.validate,
                                             .finished = request.finished,
                                             .session = &session,
                                             .second_video_way_out = request.second_video_way_out});
}

}  // namespace veltrane::project::interchange
