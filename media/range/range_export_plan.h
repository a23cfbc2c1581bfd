#pragma once
// The decisions of a frame-accurate range export, kept free of media access so
// they can be reasoned about and tested on their own: which cuts are clean,
// whether packets may be copied, which frames are copied and which re-encoded,
// and how a failed recovery-point head is retried.

#include <cstdint>
#include <vector>

#include "media/boundary/boundary_encode.h"
#include "media/range/cut_point_analysis.h"

namespace veltrane::media::range {

struct CleanCuts {
  bool start = false;  // first_frame is a random-access picture (not only a recovery point)
  bool end = false;    // the range's last pictures and what lies past them need nothing of each other
};

// A start is clean on an IDR/IRAP-like picture; an end on a random-access
// picture without leading pictures, after an MPEG anchor, at the end of the
// video, where no picture follows that could depend on the range, or where
// the pictures up to it are decoded before every one after it (no B picture
// reaches over the cut), so the pictures it drops are needed by none it keeps.
CleanCuts clean_cuts(const MkvBoundaryAnalysis& analysis, std::uint64_t first_frame, std::uint64_t end_frame);

// Packets alone can make the range: both cuts clean and no fade reaching into it.
bool packet_copy_allowed(const CleanCuts& cuts, const boundary::VideoFadeRange& fade, std::uint64_t first_frame,
                         std::uint64_t end_frame);

// The copied middle [copied_first, copied_end) of a smart render; empty when
// copied_first >= copied_end, and then the whole range is re-encoded.
struct SmartRenderPlan {
  std::uint64_t copied_first = 0;
  std::uint64_t copied_end = 0;
};

// The middle that can be copied: from the first usable random-access picture
// (not before `recovery_head_frame`, nor inside a fade-in) to the last one whose
// leading pictures stay inside the range (nor inside a fade-out).
SmartRenderPlan plan_smart_render(const MkvBoundaryAnalysis& analysis, const CleanCuts& cuts, std::uint64_t first_frame,
                                  std::uint64_t end_frame, const boundary::VideoFadeRange& fade,
                                  std::uint64_t recovery_head_frame);

// One piece of a smart render: source frames [first_frame, end_frame), re-encoded or copied.
struct RenderPiece {
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame = 0;
  bool encode = false;
  friend bool operator==(const RenderPiece&, const RenderPiece&) = default;
};

// Head, middle and tail in timeline order, empty pieces left out; the whole
// range as one encoded piece when nothing can be copied.
std::vector<RenderPiece> smart_render_pieces(const SmartRenderPlan& plan, std::uint64_t first_frame,
                                             std::uint64_t end_frame);

// The settings of one attempt of a range export.
struct RangeAttempt {
  bool allow_recovery_start = false;
  std::uint64_t recovery_head_frame = 0;  // the copied middle starts no earlier; 0 = no limit
  std::uint32_t recovery_head_retries = 0;
  bool compact_recovery_head = false;  // the encoded head gets a short GOP
  friend bool operator==(const RangeAttempt&, const RangeAttempt&) = default;
};

// The attempt after a copied middle that starts at a recovery point did not
// decode like the source: first a short-GOP head for a head over 16 frames,
// then the copy start moved on (at most 16 times), finally no recovery points.
RangeAttempt next_recovery_attempt(const RangeAttempt& current, const SmartRenderPlan& plan,
                                   std::uint64_t first_frame);

}  // namespace veltrane::media::range
