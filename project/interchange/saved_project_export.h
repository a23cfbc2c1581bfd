#pragma once
// The export of a saved single-source project: its kept segments become the
// frames the edit export removes, with the streams, chapters and audio offset
// the project saved. The caller reads the project and settles the options.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/step_outcome.h"
#include "media/convert/mpegts_mux_options.h"
#include "media/export/edit_export.h"
#include "media/export/edit_ranges.h"
#include "media/transcode/transform_options.h"
#include "project/project_reading.h"

namespace veltrane::project::interchange {

struct SavedProjectExportRequest {
  SavedEdit project;                   // as read_saved_edit gave it, a single_source_edit
  std::filesystem::path project_path;  // an input as well: the output must not name it
  std::string output;
  media::exporting::EditExportMode mode = media::exporting::EditExportMode::smart_render;
  media::transcode::AudioTransformOptions audio;
  media::transcode::VideoTransformOptions video;
  media::convert::MpegTsMuxOptions transport;
  bool validate = true;
  media::range::FinishedWorkFile finished;  // may be empty
  media::exporting::EditSecondVideoWayOut second_video_way_out;  // the caller's words; may be empty
};

// The frames of [0, frame_count) outside the kept segments, ordered and
// disjoint: overlapping and touching segments merge.
std::vector<media::exporting::FrameRange> removed_around(std::vector<media::exporting::FrameRange> kept,
                                                         std::uint64_t frame_count);

// The "edit-export-v1" report. An output the export refuses is refused before
// the source is opened; the frames are counted by the source's decoded index
// over the same open the export then reads, so a file cut short while it is
// counted is never exported with its frames clipped to what was left.
core::StepOutcome export_saved_project(const SavedProjectExportRequest& request);

}  // namespace veltrane::project::interchange
