/*
 * Checks the decisions behind a range export on boundary analyses built by hand, so no clip is
 * made or decoded. An analysis and a frame range give the clean cuts, and these with the fade
 * decide whether the packets can be copied whole. Otherwise the same cuts go into the smart-render
 * plan, whose copied middle is then split into encoded and copied pieces. The last two tests feed
 * plans to the retry step, which turns one failed attempt into the next. Ranges are half-open: a
 * piece ending at 50 is followed by one starting at 50.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "media/range/range_export_plan.h"

using namespace veltrane::media;

namespace {

// Gives each random-access frame an end limit equal to itself, then lowers those named in limits.
// With {25, 75} and {{75, 73}} the limits become 25 to 25 and 75 to 73, so a copy ending at 75 has
// to stop at 73. A limit for a frame outside random_access matches no pair and is dropped.
range::MkvBoundaryAnalysis analysis_of(std::vector<std::uint64_t> random_access,
                                       std::vector<std::pair<std::uint64_t, std::uint64_t>> limits = {}) {
  range::MkvBoundaryAnalysis analysis;
  analysis.random_access_frames = std::move(random_access);
  // Reads the member, since the parameter was moved from on the line before.
  for (const std::uint64_t f : analysis.random_access_frames) analysis.end_limits.emplace_back(f, f);
  for (const auto& [f, g] : limits) {
    for (auto& pair : analysis.end_limits) {
      if (pair.first == f) pair.second = g;
    }
  }
  return analysis;
}

// Frames from fade_in_end up to fade_out_start keep their pictures; those outside need encoding.
// Cases without a fade pass a default VideoFadeRange instead.
boundary::VideoFadeRange fade(std::uint64_t fade_in_end, std::uint64_t fade_out_start) {
  boundary::VideoFadeRange value;
  value.enabled = true;
  value.fade_in_end_frame = fade_in_end;
  value.fade_out_start_frame = fade_out_start;
  return value;
}

TEST(RangeExportPlan, CleanCuts) {
  struct Case {
    const char* name;
    range::MkvBoundaryAnalysis analysis;
    std::uint64_t first, end;
    bool start, end_clean;
  };
  // The four flagged analyses each override what the frame list alone would say. Here 25 is
  // listed, yet the start is unclean; the other three make an end clean at a frame that is not
  // listed.
  range::MkvBoundaryAnalysis recovery_only = analysis_of({25, 75});
  recovery_only.start_recovery_only = true;
  range::MkvBoundaryAnalysis anchor = analysis_of({0});
  anchor.end_follows_anchor = true;
  range::MkvBoundaryAnalysis stream_end = analysis_of({25});
  stream_end.end_at_stream_end = true;
  range::MkvBoundaryAnalysis decodes_alone = analysis_of({25, 50, 75});
  decodes_alone.end_decodes_alone = true;
  // A listed end is clean only if its limit reaches it: 75 with limit 73 fails, while the start at
  // 25 in the same row is unaffected.
  const Case cases[] = {
      {"both on random access", analysis_of({25, 50, 75}), 25, 75, true, true},
      {"neither on random access", analysis_of({25, 50, 75}), 30, 80, false, false},
      {"end with leading pictures", analysis_of({25, 75}, {{75, 73}}), 25, 75, true, false},
      {"start only a recovery point", recovery_only, 25, 75, false, true},
      {"MPEG end after an anchor", anchor, 0, 40, true, true},
      // Nothing follows the last picture, so an end there is clean although
      // no random-access picture stands at it.
      {"end at the last frame", stream_end, 25, 100, true, true},
      // The kept pictures after 75 need none of the dropped ones.
      {"end off random access, decoded before what it drops", decodes_alone, 30, 80, false, true},
  };
  for (const Case& c : cases) {
    const range::CleanCuts cuts = range::clean_cuts(c.analysis, c.first, c.end);
    EXPECT_EQ(cuts.start, c.start) << c.name;
    EXPECT_EQ(cuts.end, c.end_clean) << c.name;
  }
}

TEST(RangeExportPlan, PacketCopyNeedsCleanCutsAndNoFadeInside) {
  const range::CleanCuts clean{true, true};
  EXPECT_TRUE(range::packet_copy_allowed(clean, boundary::VideoFadeRange{}, 25, 75));
  // A fade that ends exactly at the first frame and starts again exactly at the end changes no
  // picture in the range. The next two lines move one edge inside, touching frames 25 to 29 and
  // then 70 to 74.
  EXPECT_TRUE(range::packet_copy_allowed(clean, fade(25, 75), 25, 75));
  EXPECT_FALSE(range::packet_copy_allowed(clean, fade(30, 75), 25, 75));
  EXPECT_FALSE(range::packet_copy_allowed(clean, fade(0, 70), 25, 75));
  EXPECT_FALSE(range::packet_copy_allowed(range::CleanCuts{true, false}, boundary::VideoFadeRange{}, 25, 75));
  EXPECT_FALSE(range::packet_copy_allowed(range::CleanCuts{false, true}, boundary::VideoFadeRange{}, 25, 75));
}

TEST(RangeExportPlan, CopiedMiddleAndPieces) {
  // A recovery_head of 0 sets no limit on where the copy may start. The flag in a piece is true
  // for encoded frames and false for copied ones.
  struct Case {
    const char* name;
    range::MkvBoundaryAnalysis analysis;
    std::uint64_t first, end;
    boundary::VideoFadeRange fade;
    std::uint64_t recovery_head;
    std::uint64_t copied_first, copied_end;
    std::vector<range::RenderPiece> pieces;
  };
  // The copy starts at the first random-access frame that is at or after the range start, the
  // fade-in end and the recovery head. It ends at the limit of the last one not past the range end
  // or the fade-out start. With a fade-out at 60 that frame is 50, whose limit 48 ends the copy,
  // so 48 to 75 is encoded. If no start is left, both copy edges sit at the range end and one
  // encoded piece covers the range.
  const Case cases[] = {
      {"both cuts unclean", analysis_of({25, 50, 75, 100}), 30, 80, {}, 0, 50, 75,
       {{30, 50, true}, {50, 75, false}, {75, 80, true}}},
      {"clean start, unclean end", analysis_of({25, 50, 75}), 25, 60, {}, 0, 25, 50,
       {{25, 50, false}, {50, 60, true}}},
      {"unclean start, clean end: empty tail left out", analysis_of({25, 50, 75}), 30, 75, {}, 0, 50, 75,
       {{30, 50, true}, {50, 75, false}}},
      {"no random access after the start", analysis_of({25}), 30, 45, {}, 0, 45, 45, {{30, 45, true}}},
      {"leading pictures of the last copied start", analysis_of({25, 50, 75}, {{75, 73}}), 30, 80, {}, 0, 50, 73,
       {{30, 50, true}, {50, 73, false}, {73, 80, true}}},
      {"end on random access with leading pictures", analysis_of({25, 50, 75}, {{75, 73}}), 25, 75, {}, 0, 25, 73,
       {{25, 73, false}, {73, 75, true}}},
      {"fade-in past the start", analysis_of({25, 50, 75}), 25, 75, fade(30, 1000), 0, 50, 75,
       {{25, 50, true}, {50, 75, false}}},
      {"fade-out before the end", analysis_of({25, 50, 75}, {{50, 48}}), 25, 75, fade(0, 60), 0, 25, 48,
       {{25, 48, false}, {48, 75, true}}},
      {"recovery head limit moves the copy start", analysis_of({25, 50, 75}), 25, 80, {}, 26, 50, 75,
       {{25, 50, true}, {50, 75, false}, {75, 80, true}}},
  };
  for (const Case& c : cases) {
    const range::CleanCuts cuts = range::clean_cuts(c.analysis, c.first, c.end);
    const range::SmartRenderPlan plan =
        range::plan_smart_render(c.analysis, cuts, c.first, c.end, c.fade, c.recovery_head);
    EXPECT_EQ(plan.copied_first, c.copied_first) << c.name;
    EXPECT_EQ(plan.copied_end, c.copied_end) << c.name;
    EXPECT_EQ(range::smart_render_pieces(plan, c.first, c.end), c.pieces) << c.name;
  }
  // An empty range gives no pieces at all, not one of zero length.
  EXPECT_TRUE(range::smart_render_pieces(range::SmartRenderPlan{40, 40}, 40, 40).empty());
}

// A 40-frame head whose recovery check keeps failing: short-GOP head first,
// then the copy start moves on, and after 16 moves recovery points are dropped.
TEST(RangeExportPlan, RecoveryRetryChain) {
  const std::uint64_t first = 10;
  range::RangeAttempt attempt{true, 0, 0, false};
  // The head runs from 10 to 50, over the 16-frame limit, so the first retry keeps the start at 50
  // and only sets the short-GOP flag. The second clears the flag, counts a move and asks for a
  // start at 51 or later.
  const range::SmartRenderPlan long_head{50, 200};
  attempt = range::next_recovery_attempt(attempt, long_head, first);
  EXPECT_EQ(attempt, (range::RangeAttempt{true, 50, 0, true}));
  attempt = range::next_recovery_attempt(attempt, long_head, first);
  EXPECT_EQ(attempt, (range::RangeAttempt{true, 51, 1, false}));
  // A head of at most 16 frames goes straight to the next move.
  EXPECT_EQ(
      range::next_recovery_attempt(range::RangeAttempt{true, 0, 3, false}, range::SmartRenderPlan{26, 200}, first),
      (range::RangeAttempt{true, 27, 4, false}));
  // Moves used up, or no later start inside the range: the recovery-free attempt.
  EXPECT_EQ(
      range::next_recovery_attempt(range::RangeAttempt{true, 60, 16, false}, range::SmartRenderPlan{20, 200}, first),
      range::RangeAttempt{});
  // Moves remain here, but the next start would be 21, which is already the copy's end.
  EXPECT_EQ(
      range::next_recovery_attempt(range::RangeAttempt{true, 60, 2, false}, range::SmartRenderPlan{20, 21}, first),
      range::RangeAttempt{});
}

// The export's attempt loop ends: whatever split each attempt comes to (never
// before the start it was allowed), the chain reaches the recovery-free attempt.
TEST(RangeExportPlan, RecoveryRetryChainEnds) {
  const std::uint64_t first = 10;
  // The two lengths lie on either side of the 16-frame limit. The 40-frame head takes two attempts
  // at each of 17 starts, which is exactly the bound of 34. The 4-frame head outgrows the limit
  // only after 13 moves, so it ends sooner.
  for (const std::uint64_t head_frames : {std::uint64_t{4}, std::uint64_t{40}}) {
    range::RangeAttempt attempt{true, 0, 0, false};
    int attempts = 0;
    while (attempt.allow_recovery_start) {
      // A short-GOP head and a move per round, 16 moves, one more short-GOP head.
      ASSERT_LE(++attempts, 34) << head_frames;
      // The split never starts before the frame the attempt allows, so each move pushes the start
      // on by one. The end at 200 is too far away to stop the chain first.
      const range::SmartRenderPlan plan{std::max(first + head_frames, attempt.recovery_head_frame), 200};
      attempt = range::next_recovery_attempt(attempt, plan, first);
    }
    EXPECT_EQ(attempt, range::RangeAttempt{});
  }
}

}  // namespace
