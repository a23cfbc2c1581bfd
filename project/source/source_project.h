#pragma once
// The project a single source makes: its identity, the facts of its primary
// audio track, and one kept range of its first video stream. The worker's plan
// and project modes and the tool's plan subcommands build it here alone, so
// the same source and range always give the same project and plan. Also the
// saved projects of a whole edit of one source and of a commercial-break scan.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/source_identity.h"
#include "media/probe/stream_inventory.h"
#include "project/project.h"
#include "project/render_plan.h"

namespace veltrane::project::source {

enum class SourceAudio {
  primary_track,  // the audio facts of the first audio stream, when there is one
  none,           // no audio stream, whatever the file holds
};

// The source as a project names it.
ProjectSource project_source(const core::SourceIdentity& identity, const std::filesystem::path& input,
                             SourceAudio audio = SourceAudio::primary_track);

// One source and one segment of video stream 0 over display frames [first_frame, end_frame).
Project one_segment_project(const core::SourceIdentity& identity, const std::filesystem::path& input, SourceAudio audio,
                            std::uint64_t first_frame, std::uint64_t end_frame);

// What the project of an edit holds besides its source and kept ranges.
struct EditProjectSettings {
  std::string journal_path;
  std::vector<std::uint64_t> chapters;
  std::vector<std::uint64_t> streams;  // the selected streams, as listed
  bool scene_mode = false;
  std::int64_t audio_offset_ms = 0;
  std::optional<std::uint64_t> selection_start;
  std::optional<std::uint64_t> selection_end;
  std::string output_profile_id;
  bool audio_adjustment_enabled = false;
  double audio_gain_db = 0.0;
  std::string audio_output_codec = "source";
};

enum class EditProjectSave {
  saved,
  not_saved,            // the project does not validate or its file could not be written (the
                        // caller's `refusal` says which file and why)
  project_is_a_source,  // the project path names the source it edits
  source_changed,       // `unchanged` said no after the source was read: nothing saved
};

// Whether the source is still the file the caller opened, as it was then:
// asked after the last read of it, before anything is saved.
using SourceUnchanged = std::function<bool()>;

// The project of an edit of `input`, whose identity the caller took, saved at
// `project`: one source with the selected streams, one segment per kept
// display-frame range [first, end) on the first selected stream that is video
// (0 when none is), and the settings.
EditProjectSave save_edit_project(const core::SourceIdentity& identity, const std::filesystem::path& input,
                                  const std::filesystem::path& project,
                                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& kept,
                                  const EditProjectSettings& settings, const SourceUnchanged& unchanged,
                                  std::string* refusal = nullptr);

// What a commercial-break scan of a whole source found.
struct AdMarkerScan {
  core::SourceIdentity identity;  // of the scanned source
  std::filesystem::path input;
  std::optional<media::probe::FirstVideoStream> video;  // the source's first video stream; none: stream 0
  std::uint64_t frame_count = 0;          // frames of the source's decoded index
  std::vector<std::uint64_t> markers;     // the transitions' frames, in report order
  std::string journal_path;
};

// The scan saved at `project` as the project of the source: one segment over
// all its frames on its first video stream, the markers as chapters. False
// when the project could not be written; source_changed when `unchanged` said
// no before the save.
EditProjectSave save_ad_marker_project(const AdMarkerScan& scan, const std::filesystem::path& project,
                                       const SourceUnchanged& unchanged, std::string* refusal = nullptr);

// The versions a plan names: this build and the FFmpeg and x265 builds it links.
PlanDependencyVersions plan_dependency_versions();

}  // namespace veltrane::project::source
