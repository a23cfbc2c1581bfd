#pragma once
// The frame map of a source as the VideoReDo exchange uses it: frame count,
// time base and the pts of every display frame of its first video stream,
// with VideoReDo's microsecond times turned into display frames and back.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/export/edit_ranges.h"
#include "media/index/decoded_frame_index.h"
#include "media/index/source_session.h"
#include "project/videoredo_project.h"

namespace veltrane::project::interchange {

struct SourceFrameMap {
  std::uint64_t frame_count = 0;
  std::int64_t time_base_num = 1;
  std::int64_t time_base_den = 1;
  std::vector<std::int64_t> frame_pts;

  // Frames to count and one pts for each of them.
  bool usable() const;
  std::uint64_t frame_at(std::uint64_t microseconds) const;
  std::uint64_t microseconds_of(std::uint64_t frame) const;
};

// The time base and the pts of every record of a decoded frame index, in its order.
SourceFrameMap frame_map_from_index(const media::index::DecodedFrameIndex& index);
// The same of the cached or freshly built index of the source's first video
// stream, read through the file the request opened (see
// media/index/source_session.h); an empty map when there is none.
SourceFrameMap source_frame_map(const media::index::SourceSession& session);

// The cuts as display-frame ranges, clamped to the frame count, without the
// empty ones, sorted and merged where they overlap or touch.
std::vector<media::exporting::FrameRange> normalized_cut_ranges(const SourceFrameMap& map,
                                                                const std::vector<VideoReDoTimeRange>& cuts);

// Chapter and scene markers together, each once, as frames below the frame
// count in time order (two times on one frame give that frame twice).
std::vector<std::uint64_t> marker_frames(const SourceFrameMap& map, const VideoReDoProject& project);

// A volume factor this engine reproduces unchanged: finite and within 1e-6 of 1.
bool volume_is_unchanged(double audio_volume_adjust);

struct VideoReDoOutputProfile {
  std::int32_t id = 8;
  std::string name = "Matroska MKV";
  std::string file_type = "MKV";
};

// The output profile a batch gets for the extension of its output file name
// (case-sensitive); the Matroska defaults for any other.
VideoReDoOutputProfile output_profile_for(const std::filesystem::path& output);

}  // namespace veltrane::project::interchange
