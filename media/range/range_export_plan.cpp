/*
 * Works out which frames of a requested range are copied as packets, which are re-encoded, and
 * what to try after a copy from a recovery point has failed. The clean-cut flags decide whether
 * packets alone suffice; if not, they shape the copied middle, which is then split into pieces. A
 * retry feeds its recovery_head_frame back into the planning, which moves the copy start later.
 * All ranges are half-open, and the searches need random_access_frames in ascending order.
 */
#include "media/range/range_export_plan.h"

#include <algorithm>
#include <optional>

namespace veltrane::media::range {
namespace {

constexpr std::uint64_t kShortHeadFrames = 16;
constexpr std::uint32_t kMaxRecoveryMoves = 16;

// g of the first pair (f, g), else f itself.
std::uint64_t end_limit_of(const MkvBoundaryAnalysis& analysis, std::uint64_t frame) {
  for (const auto& [f, g] : analysis.end_limits) {
    if (f == frame) return g;
  }
  return frame;
}

bool is_random_access(const MkvBoundaryAnalysis& analysis, std::uint64_t frame) {
  return std::binary_search(analysis.random_access_frames.begin(), analysis.random_access_frames.end(), frame);
}

// First random-access frame at or after `frame`.
std::optional<std::uint64_t> first_at_or_after(const MkvBoundaryAnalysis& analysis, std::uint64_t frame) {
  const auto& frames = analysis.random_access_frames;
  const auto found = std::lower_bound(frames.begin(), frames.end(), frame);
  if (found == frames.end()) return std::nullopt;
  return *found;
}

// Last random-access frame at or before `frame`.
std::optional<std::uint64_t> last_at_or_before(const MkvBoundaryAnalysis& analysis, std::uint64_t frame) {
  const auto& frames = analysis.random_access_frames;
  const auto after = std::upper_bound(frames.begin(), frames.end(), frame);
  if (after == frames.begin()) return std::nullopt;
  return *std::prev(after);
}

// A clean start copies from first_frame itself unless the recovery limit lies past it. Otherwise
// the copy starts at the next listed frame: with frames 0, 48, 96 and range [10, 90), that is 48;
// with a recovery limit of 49 it is 96, capped to 90, so nothing is copied.
std::uint64_t copied_first_frame(const MkvBoundaryAnalysis& analysis, bool start_clean, std::uint64_t first_frame,
                                 std::uint64_t end_frame, std::uint64_t recovery_head_frame) {
  std::uint64_t first = end_frame;
  if (start_clean && recovery_head_frame <= first_frame) {
    first = first_frame;
  } else {
    for (const std::uint64_t f : analysis.random_access_frames) {
      // Strictly after first_frame: a first frame that is listed but only a recovery point must
      // not be taken here.
      if (f >= recovery_head_frame && f > first_frame) {
        first = std::min(f, end_frame);
        break;
      }
    }
  }
  return std::max(first, recovery_head_frame);
}

// An unclean end pulls the copy back to the limit of the last random-access frame inside the
// range. With frames 0, 24, 48, the pair (48, 46) and end 60, the copy ends at 46 and frames 46 to
// 59 are re-encoded. Returning copied_first means an empty middle.
std::uint64_t copied_end_frame(const MkvBoundaryAnalysis& analysis, bool end_clean, std::uint64_t end_frame,
                               std::uint64_t copied_first) {
  if (end_clean) return end_frame;
  if (is_random_access(analysis, end_frame)) {
    const std::uint64_t g = end_limit_of(analysis, end_frame);
    return g == end_frame ? copied_first : g;
  }
  std::optional<std::uint64_t> end;
  for (const std::uint64_t f : analysis.random_access_frames) {
    if (f >= copied_first && f < end_frame) end = end_limit_of(analysis, f);
  }
  if (!end || *end == end_frame) return copied_first;
  return *end;
}

}  // namespace

CleanCuts clean_cuts(const MkvBoundaryAnalysis& analysis, std::uint64_t first_frame, std::uint64_t end_frame) {
  CleanCuts cuts;
  cuts.start = !analysis.start_recovery_only && is_random_access(analysis, first_frame);
  cuts.end = analysis.end_follows_anchor || analysis.end_at_stream_end || analysis.end_decodes_alone ||
             (is_random_access(analysis, end_frame) && end_limit_of(analysis, end_frame) == end_frame);
  return cuts;
}

bool packet_copy_allowed(const CleanCuts& cuts, const boundary::VideoFadeRange& fade, std::uint64_t first_frame,
                         std::uint64_t end_frame) {
  // Touching is allowed because ranges are half-open: for [100, 200) a fade-in ending at 100 and a
  // fade-out starting at 200 leave the packets copyable.
  const bool fade_outside =
      !fade.enabled || (fade.fade_in_end_frame <= first_frame && end_frame <= fade.fade_out_start_frame);
  return fade_outside && cuts.start && cuts.end;
}

SmartRenderPlan plan_smart_render(const MkvBoundaryAnalysis& analysis, const CleanCuts& cuts, std::uint64_t first_frame,
                                  std::uint64_t end_frame, const boundary::VideoFadeRange& fade,
                                  std::uint64_t recovery_head_frame) {
  SmartRenderPlan plan;
  plan.copied_first = copied_first_frame(analysis, cuts.start, first_frame, end_frame, recovery_head_frame);
  plan.copied_end = copied_end_frame(analysis, cuts.end, end_frame, plan.copied_first);
  if (!fade.enabled) return plan;
  // Faded pictures are re-encoded: the copied middle keeps clear of both fades.
  if (first_frame < fade.fade_in_end_frame) {
    // The copy can resume only at a random-access frame, so unfaded pictures before it are
    // re-encoded too: a fade-in ending at 30 with the next such frame at 48 copies from 48. With
    // none left, end_frame empties the middle.
    const std::uint64_t after_fade = std::min(first_at_or_after(analysis, fade.fade_in_end_frame).value_or(end_frame),
                                              end_frame);
    plan.copied_first = std::max(plan.copied_first, after_fade);
  }
  if (fade.fade_out_start_frame < end_frame) {
    const std::optional<std::uint64_t> anchor = last_at_or_before(analysis, fade.fade_out_start_frame);
    const std::uint64_t before_fade =
        anchor ? std::max(end_limit_of(analysis, *anchor), first_frame) : first_frame;
    // Fades only narrow the middle, so copied_end may fall below copied_first; smart_render_pieces
    // treats that as nothing to copy.
    plan.copied_end = std::min(plan.copied_end, before_fade);
  }
  return plan;
}

std::vector<RenderPiece> smart_render_pieces(const SmartRenderPlan& plan, std::uint64_t first_frame,
                                             std::uint64_t end_frame) {
  if (plan.copied_first >= plan.copied_end) {
    if (first_frame >= end_frame) return {};
    return {RenderPiece{first_frame, end_frame, true}};
  }
  std::vector<RenderPiece> pieces;
  // The pieces adjoin without gap or overlap: [10, 60) with a middle of [24, 46) gives encode 10
  // to 24, copy 24 to 46, encode 46 to 60.
  for (const RenderPiece& piece : {RenderPiece{first_frame, plan.copied_first, true},
                                   RenderPiece{plan.copied_first, plan.copied_end, false},
                                   RenderPiece{plan.copied_end, end_frame, true}}) {
    if (piece.first_frame < piece.end_frame) pieces.push_back(piece);
  }
  return pieces;
}

RangeAttempt next_recovery_attempt(const RangeAttempt& current, const SmartRenderPlan& plan,
                                   std::uint64_t first_frame) {
  // The min keeps this unsigned subtraction from wrapping when the copy starts before first_frame.
  const std::uint64_t head = plan.copied_first - std::min(plan.copied_first, first_frame);
  if (!current.compact_recovery_head && head > kShortHeadFrames) {
    // Keeps the same copy start and leaves the move counter alone; only the head's encoding
    // changes.
    return RangeAttempt{true, plan.copied_first, current.recovery_head_retries, true};
  }
  if (plan.copied_first + 1 < plan.copied_end && current.recovery_head_retries < kMaxRecoveryMoves) {
    // One past the failed start makes the next plan pick a later random-access frame. Clearing the
    // compact flag lets a long head there be tried normally first, then compact.
    return RangeAttempt{true, plan.copied_first + 1, current.recovery_head_retries + 1, false};
  }
  return RangeAttempt{};
}

}  // namespace veltrane::media::range
