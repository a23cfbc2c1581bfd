#pragma once
// The last audit of an edit export's delivered file: its pictures decoded in
// display order against the source pictures the edit placed there, and its
// video's decode times read in file order. A copied picture must be the
// source's own, bit for bit; no picture may be another kept source picture
// than its own (a group played out of order); no decode time may go back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/export/edit_ranges.h"

namespace veltrane::media::exporting {

struct DeliveredPictureAudit {
  bool passed = false;
  std::uint64_t expected_pictures = 0;
  std::uint64_t pictures = 0;            // decoded from the delivered file
  std::uint64_t copied_mismatches = 0;   // copied pictures that are not the source's
  std::uint64_t misplaced_pictures = 0;  // pictures that are another kept source picture
  std::uint64_t decode_time_regressions = 0;
  std::optional<std::uint64_t> first_failed_picture;  // its output index
  std::string error;                                  // a file that could not be read: why
};

// `kept`: the source's display frames of video stream `source_stream` in
// output order, as ranges; `copied`: the frames among them that went out as
// packet copies. `delivered` is read with its first video stream that is not
// cover art.
DeliveredPictureAudit audit_delivered_pictures(const std::filesystem::path& source, int source_stream,
                                               const std::filesystem::path& delivered,
                                               const std::vector<FrameRange>& kept,
                                               const std::vector<FrameRange>& copied);

}  // namespace veltrane::media::exporting
