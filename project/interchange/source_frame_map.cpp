/*
 * Builds a table of frame times from a source's decoded index and uses it to turn VideoReDo cut
 * and marker times into display frames. The table is filled once from the index records, and the
 * conversions in both directions go through the functions of frame_times. Callers test usable()
 * before they rely on the result, since a failed index load gives an empty table. Two small
 * helpers judge the volume factor and choose an output profile by file extension.
 */
#include "project/interchange/source_frame_map.h"

#include <algorithm>
#include <cmath>

#include "media/index/frame_index_cache.h"
#include "project/interchange/frame_times.h"

namespace veltrane::project::interchange {

bool SourceFrameMap::usable() const { return frame_count > 0 && frame_pts.size() == frame_count; }

std::uint64_t SourceFrameMap::frame_at(std::uint64_t microseconds) const {
  return frame_at_microseconds(frame_pts, time_base_num, time_base_den, microseconds);
}

std::uint64_t SourceFrameMap::microseconds_of(std::uint64_t frame) const {
  return frame_microseconds(frame_pts, time_base_num, time_base_den, frame);
}

SourceFrameMap frame_map_from_index(const media::index::DecodedFrameIndex& index) {
  SourceFrameMap map;
  // The header's count wins over the number of records, so the two can differ; usable() then
  // rejects the map, for instance with 100 frames in the header and 98 records.
  map.frame_count = index.header.frame_count.value_or(index.frames.size());
  map.time_base_num = index.header.time_base_num.value_or(1);
  map.time_base_den = index.header.time_base_den.value_or(1);
  map.frame_pts.reserve(index.frames.size());
  // One record is reused for the whole loop, and only its pts is kept.
  media::index::DecodedFrameRecord record;
  for (std::size_t i = 0; i < index.frames.size(); ++i) {
    index.frames.read(i, record);
    map.frame_pts.push_back(record.pts);
  }
  return map;
}

SourceFrameMap source_frame_map(const media::index::SourceSession& session) {
  const media::index::DecodedIndexBuild build = media::index::load_session_decoded_index(session, 0);
  // The default map has a frame count of 0, so usable() is false for it.
  return build.index ? frame_map_from_index(*build.index) : SourceFrameMap{};
}

std::vector<media::exporting::FrameRange> normalized_cut_ranges(const SourceFrameMap& map,
                                                                const std::vector<VideoReDoTimeRange>& cuts) {
  std::vector<media::exporting::FrameRange> ranges;
  ranges.reserve(cuts.size());
  // Both ends map to the first frame at or after their time, so the end frame stays outside the
  // cut. With frames at 0, 40, 80 and 120 ms, a cut from 40 to 100 ms becomes frames 1 to 3,
  // removing 1 and 2. A cut that falls between two frames comes out empty.
  for (const VideoReDoTimeRange& cut : cuts) ranges.emplace_back(map.frame_at(cut.start), map.frame_at(cut.end));
  return media::exporting::normalize_removed_ranges(map.frame_count, std::move(ranges));
}

std::vector<std::uint64_t> marker_frames(const SourceFrameMap& map, const VideoReDoProject& project) {
  std::vector<std::uint64_t> times = project.chapter_markers;
  times.insert(times.end(), project.scene_markers.begin(), project.scene_markers.end());
  // unique drops only neighbouring duplicates, so the sort must come first; it also makes the
  // frames come out in ascending order.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  std::vector<std::uint64_t> frames;
  for (const std::uint64_t time : times) {
    const std::uint64_t frame = map.frame_at(time);
    // A time after the last pts maps to the size of the list, which is no frame.
    if (frame < map.frame_count) frames.push_back(frame);
  }
  return frames;
}

bool volume_is_unchanged(double audio_volume_adjust) {
  // A factor of 1.0000005 passes and 1.00001 does not.
  return std::isfinite(audio_volume_adjust) && std::fabs(audio_volume_adjust - 1.0) <= 0.000001;
}

VideoReDoOutputProfile output_profile_for(const std::filesystem::path& output) {
  // path::extension: from the last '.' of the file name, none for a name whose only '.' leads.
  const std::string extension = output.filename().extension().string();
  if (extension == ".mp4") return {3, "MPEG-4 MP4", "MP4"};
  if (extension == ".mov") return {3, "QuickTime MOV", "MOV"};
  if (extension == ".ts") return {4, "MPEG Transport Stream", "TS"};
  if (extension == ".m2ts") return {4, "M2TS", "M2TS"};
  // The empty braces take the member defaults of the struct; a name such as "movie.MP4" ends here
  // too, as the comparisons are exact.
  return {};
}

}  // namespace veltrane::project::interchange
