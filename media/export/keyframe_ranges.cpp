#include "media/export/keyframe_ranges.h"

#include <algorithm>

#include "media/copy/cut_point_analysis.h"

namespace veltrane::media {

std::vector<FrameRange> keyframe_aligned_ranges(const std::string& input, std::uint64_t frame_count,
                                                const std::vector<FrameRange>& kept,
                                                const RandomAccessLister& random_access_frames) {
  if (kept.empty()) return {};
  std::vector<std::uint64_t> keys = random_access_frames ? random_access_frames(input, 0, frame_count)
                                                         : mkv_random_access_frames(input, 0, frame_count);
  keys.push_back(0);
  keys.push_back(frame_count);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<FrameRange> aligned;
  for (const FrameRange& range : kept) {
    const auto lo = std::lower_bound(keys.begin(), keys.end(), range.first);
    const auto hi = std::lower_bound(keys.begin(), keys.end(), range.second);
    if (lo == keys.end() || hi == keys.end() || *lo >= *hi) continue;
    if (!aligned.empty() && aligned.back().second >= *lo) {
      aligned.back().second = std::max(aligned.back().second, *hi);
    } else {
      aligned.emplace_back(*lo, *hi);
    }
  }
  return aligned;
}

}  // namespace veltrane::media
