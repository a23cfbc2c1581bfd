/*
 * Translates between a source's microseconds and its frame numbers, so that a project's cuts and
 * markers can be applied by frame. The map is filled from the text of the video frame index, and
 * its presentation times and time base then serve each conversion. Cuts and markers both go
 * through frame_at, so equal times land on the same frame. Two small helpers judge a volume factor
 * and choose the output profile from a file extension.
 */
#include "worker/source_frame_map.h"

#include <algorithm>
#include <cmath>

#include "media/index/frame_index_cache.h"
#include "worker/frame_times.h"
#include "worker/request_readers.h"

namespace veltrane::worker {

// Frame numbers and times can only be matched with one presentation time for each counted frame;
// an empty map is not usable either.
bool SourceFrameMap::usable() const { return frame_count > 0 && frame_pts.size() == frame_count; }

std::uint64_t SourceFrameMap::frame_at(std::uint64_t microseconds) const {
  return frame_at_microseconds(frame_pts, time_base_num, time_base_den, microseconds);
}

std::uint64_t SourceFrameMap::microseconds_of(std::uint64_t frame) const {
  return frame_microseconds(frame_pts, time_base_num, time_base_den, frame);
}

SourceFrameMap frame_map_from_index(std::string_view index, bool frames_first) {
  SourceFrameMap map;
  const std::int64_t count = json_int(index, "frame_count", 0);
  // A negative count is taken as 0, since the cast alone would turn -1 into a huge frame count.
  map.frame_count = count > 0 ? static_cast<std::uint64_t>(count) : 0;
  map.time_base_num = json_int(index, "time_base_num", 1);
  map.time_base_den = json_int(index, "time_base_den", 1);
  if (frames_first) map.frame_pts = json_int_array(index, "frames");
  // Also the fallback when "frames" was asked for but gave no values.
  if (map.frame_pts.empty()) map.frame_pts = json_int_array(navigation_report(index), "frame_pts");
  return map;
}

SourceFrameMap source_frame_map(const std::filesystem::path& source, bool frames_first) {
  return frame_map_from_index(media::load_or_build_video_frame_index(source, 0, {}), frames_first);
}

std::vector<media::FrameRange> normalized_cut_ranges(const SourceFrameMap& map,
                                                     const std::vector<core::VideoReDoTimeRange>& cuts) {
  std::vector<media::FrameRange> ranges;
  ranges.reserve(cuts.size());
  for (const core::VideoReDoTimeRange& cut : cuts) ranges.emplace_back(map.frame_at(cut.start), map.frame_at(cut.end));
  return media::normalize_removed_ranges(map.frame_count, std::move(ranges));
}

std::vector<std::uint64_t> marker_frames(const SourceFrameMap& map, const core::VideoReDoProject& project) {
  // Chapter and scene markers become one ascending list; a time present in both is kept once.
  std::vector<std::uint64_t> times = project.chapter_markers;
  times.insert(times.end(), project.scene_markers.begin(), project.scene_markers.end());
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  std::vector<std::uint64_t> frames;
  for (const std::uint64_t time : times) {
    const std::uint64_t frame = map.frame_at(time);
    // A marker that maps to or past the frame count has no frame and is dropped.
    if (frame < map.frame_count) frames.push_back(frame);
  }
  return frames;
}

bool volume_is_unchanged(double audio_volume_adjust) {
  // 1.0 is the neutral factor: 1.0000005 still counts as unchanged, while 1.00001, NaN and
  // infinity do not.
  return std::isfinite(audio_volume_adjust) && std::fabs(audio_volume_adjust - 1.0) <= 0.000001;
}

VideoReDoOutputProfile output_profile_for(const std::filesystem::path& output) {
  // path::extension: from the last '.' of the file name, none for a name whose only '.' leads.
  const std::string extension = output.filename().extension().string();
  if (extension == ".mp4") return {3, "MPEG-4 MP4", "MP4"};
  if (extension == ".mov") return {3, "QuickTime MOV", "MOV"};
  if (extension == ".ts") return {4, "MPEG Transport Stream", "TS"};
  if (extension == ".m2ts") return {4, "M2TS", "M2TS"};
  return {};
}

}  // namespace veltrane::worker
