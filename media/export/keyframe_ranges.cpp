#include "media/export/keyframe_ranges.h"

#include <algorithm>

#include "media/range/cut_point_analysis.h"

namespace veltrane::media::exporting {
namespace {

// `kept` aligned on `keys`, which hold at least the first random-access frame
// at or after each cut.
std::vector<FrameRange> align_to_keys(std::vector<std::uint64_t> keys, std::uint64_t frame_count,
                                      const std::vector<FrameRange>& kept) {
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

// The first random-access frame at or after each cut. Frame 0 and frame_count
// count as random access already, so cuts there need no decode.
std::vector<std::uint64_t> next_random_access_keys(const index::SourceSession& source, std::uint64_t frame_count,
                                                   const std::vector<FrameRange>& kept) {
  std::vector<std::uint64_t> cuts;
  for (const FrameRange& range : kept) {
    for (const std::uint64_t cut : {range.first, range.second}) {
      if (cut > 0 && cut < frame_count) cuts.push_back(cut);
    }
  }
  if (cuts.empty()) return {};
  return range::mkv_next_random_access_frames(source, frame_count, std::move(cuts));
}

// Where a copy that stops at random-access frame `key` must end: before the
// pictures shown ahead of `key` but decoded after it (the B pictures of an
// open GOP, HEVC's leading pictures), which refer to `key` and cannot be
// decoded in a copy that leaves it out. `key` itself when none is shown
// before it, or when the source does not say.
std::uint64_t clean_copy_end(const index::SourceSession& source, std::uint64_t key) {
  const range::MkvBoundaryAnalysis analysis = range::analyze_mkv_boundaries(source, key - 1, key, {}, false);
  for (const auto& [frame, first_leading] : analysis.end_limits) {
    if (frame == key) return std::min(first_leading, key);
  }
  return key;
}

// `aligned` with every end before frame_count moved back to its clean copy
// end; ranges left without a picture are dropped. The ends stay on their keys
// while ranges are merged, so two ranges meeting at one key remain one copy.
std::vector<FrameRange> with_clean_ends(const index::SourceSession& source, std::uint64_t frame_count,
                                        std::vector<FrameRange> aligned) {
  std::vector<FrameRange> clean;
  for (FrameRange range : aligned) {
    if (range.second < frame_count) range.second = clean_copy_end(source, range.second);
    if (range.first < range.second) clean.push_back(range);
  }
  return clean;
}

}  // namespace

std::vector<FrameRange> keyframe_aligned_ranges(const index::SourceSession& source, std::uint64_t frame_count,
                                                const std::vector<FrameRange>& kept,
                                                const RandomAccessLister& random_access_frames) {
  if (kept.empty()) return {};
  return with_clean_ends(source, frame_count,
                         align_to_keys(random_access_frames ? random_access_frames(source.read_path, 0, frame_count)
                                                            : next_random_access_keys(source, frame_count, kept),
                                       frame_count, kept));
}

std::vector<FrameRange> keyframe_aligned_ranges(const std::string& input, std::uint64_t frame_count,
                                                const std::vector<FrameRange>& kept,
                                                const RandomAccessLister& random_access_frames) {
  if (kept.empty()) return {};
  const index::SourceSession session = index::open_source_session(input);
  if (!random_access_frames) return keyframe_aligned_ranges(session, frame_count, kept);
  return with_clean_ends(session, frame_count,
                         align_to_keys(random_access_frames(input, 0, frame_count), frame_count, kept));
}

}  // namespace veltrane::media::exporting
