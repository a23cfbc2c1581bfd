#pragma once
// The export ranges of a packet-only edit: every cut moved forward to the next
// random-access picture, since a copy without re-encoding can only begin on
// one. Internal to the edit export.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/export/edit_ranges.h"
#include "media/index/source_session.h"

namespace veltrane::media::exporting {

// (source, first frame, end frame) -> random-access display frames in that
// range, ascending; a whole listing such as mkv_random_access_frames.
using RandomAccessLister =
    std::function<std::vector<std::uint64_t>(const std::string&, std::uint64_t, std::uint64_t)>;

// `kept` (sorted, separated) with each start and each end moved to the first
// random-access frame at or after it; frame 0 and `frame_count` always count
// as such. Ranges that vanish are dropped, ranges that come to touch are
// merged. Then each end before `frame_count` moves back before the pictures
// shown ahead of its key but decoded after it (open-GOP leading pictures),
// which cannot be decoded without that key. Without a lister only the pictures from the random-access point
// before each cut up to the first one at or after it are decoded
// (mkv_next_random_access_frames); a lister is called once for the whole
// source. The path form opens a session of its own.
std::vector<FrameRange> keyframe_aligned_ranges(const index::SourceSession& source, std::uint64_t frame_count,
                                                const std::vector<FrameRange>& kept,
                                                const RandomAccessLister& random_access_frames = {});
std::vector<FrameRange> keyframe_aligned_ranges(const std::string& input, std::uint64_t frame_count,
                                                const std::vector<FrameRange>& kept,
                                                const RandomAccessLister& random_access_frames = {});

}  // namespace veltrane::media::exporting
