#pragma once
// The native edit project: the sources an edit cuts from, the kept ranges in
// edit order, the exports made from it and the editor's settings, as one
// copyable value with its validity rules and its one-line file text.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::project {

inline constexpr std::uint64_t no_audio_stream = std::numeric_limits<std::uint64_t>::max();

// The stream index, none for no_audio_stream: texts write it as null.
inline std::optional<std::uint64_t> known_audio_stream(std::uint64_t audio_stream) {
  if (audio_stream == no_audio_stream) return std::nullopt;
  return audio_stream;
}

struct ProjectSource {
  std::string source_uuid;     // SourceIdentity::source_uuid of the file
  std::string canonical_path;  // SourceIdentity::canonical_path of the file
  std::uint64_t audio_stream = no_audio_stream;
  std::int32_t audio_time_base_num = 0;
  std::int32_t audio_time_base_den = 0;
  std::int32_t audio_sample_rate = 0;
  std::int32_t audio_channels = 0;
  std::vector<std::uint64_t> selected_streams;
};

// Display frames [first_display_frame, end_display_frame_exclusive) of one source.
struct KeptSegment {
  std::string source_uuid;
  std::uint64_t video_stream = 0;
  std::uint64_t first_display_frame = 0;
  std::uint64_t end_display_frame_exclusive = 0;
};

struct ExportEvidence {
  std::string source_uuid;
  std::string output_uuid;
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame = 0;
  std::string status;
};

struct Project {
  std::vector<ProjectSource> sources;
  std::vector<KeptSegment> segments;
  std::vector<ExportEvidence> exports;
  std::vector<std::uint64_t> chapter_markers;
  bool scene_mode = false;
  std::int64_t audio_offset_ms = 0;
  bool audio_adjustment_enabled = false;
  double audio_gain_db = 0.0;
  std::string audio_output_codec = "source";
  std::string journal_path;
  std::string audio_validation_status;
  std::optional<std::uint64_t> selection_start;
  std::optional<std::uint64_t> selection_end;
  std::string output_profile_id;

  // The stored audio adjustment is within limits (whether enabled or not), no
  // non-empty source uuid repeats, and every segment names a source and keeps
  // at least one frame.
  bool valid() const;

  // The "project-v1" text: one line of compact JSON, keys in fixed order, no
  // trailing line feed. Invalid projects are written too.
  std::string to_json() const;
};

// A finite gain within -60..24 dB and one of the seven project codec words.
bool valid_project_audio_adjustment(double gain_db, std::string_view codec);

}  // namespace veltrane::project
