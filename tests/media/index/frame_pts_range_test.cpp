/*
 * Checks the timing rules behind a frame index at their limits: how far packets may be read out of
 * display order, when timestamps count as evenly spaced, and which index texts may be read back.
 * The order tests build packets in read order, pass them to a verifier that sorts the list in
 * place, and compare its error text, empty on success. The grid tests hold timestamps against
 * places computed from a rate and a time base. The range tests damage one valid text in known ways
 * and expect refusal. The AV1 tests switch an override that stays in force between calls.
 */
#include "media/index/frame_pts_range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/index/av1_packet_proof.h"
#include "platform/module_symbols.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace veltrane::media {
namespace {

// Packets read in `read_order` (display positions), pts 1000 * position.
std::vector<index::PacketPresentationTimestamp> packets_read_as(const std::vector<int>& read_order,
                                                                std::vector<std::int64_t> durations = {}) {
  std::vector<index::PacketPresentationTimestamp> packets;
  for (std::size_t i = 0; i < read_order.size(); ++i) {
    // An empty list stands for 1000 per packet, which matches the pts spacing and so gives an even
    // cadence. A given list is indexed by read order, not by display position, and needs an entry
    // for each packet.
    const std::int64_t duration = durations.empty() ? 1000 : durations[i];
    packets.push_back({read_order[i] * 1000, i, duration});
  }
  return packets;
}

struct OrderCase {
  std::vector<int> read_order;
  std::int64_t depth;
  std::vector<std::int64_t> durations;
  std::string error;
};

// Depth bounds how late a packet may be read. In {0, 4, 2, 1, 3} frame 1 comes at read index 3,
// two late, so depth 2 passes and depth 1 fails. In {0, 3, 1, 2} no frame is more than one late,
// but frame 3 is two early. At depth 1 that passes only with even timing, so a single duration of
// 999 gives the irregular error, while depth 2 covers the early read as well.
TEST(PacketPresentationOrder, ReorderDepthTable) {
  const std::string exceed = "video presentation timestamps exceed the declared reorder depth";
  const std::string irregular = "irregular presentation timing requires decoded frame mapping";
  const std::vector<OrderCase> cases = {
      {{0, 4, 2, 1, 3}, 2, {}, ""},
      {{0, 4, 2, 1, 3}, 1, {}, exceed},  // frame 1 is read two packets after its position
      {{0, 3, 1, 2}, 1, {}, ""},         // uniform cadence: reading early is fine
      {{0, 3, 1, 2}, 1, {1000, 1000, 1000, 999}, irregular},
      {{0, 3, 1, 2}, 2, {}, ""},
      {{0, 3, 1, 2}, 2, {1000, 1000, 1000, 999}, ""},
      {{0, 1, 2, 3}, 0, {}, ""},
      {{1, 0}, 0, {}, exceed},
  };
  for (const auto& c : cases) {
    auto packets = packets_read_as(c.read_order, c.durations);
    EXPECT_EQ(index::verify_packet_presentation_order(packets, c.depth), c.error) << "depth " << c.depth;
    // Checked for failing cases too: whatever the verdict, the caller's list must come back in
    // strictly rising pts order.
    for (std::size_t p = 1; p < packets.size(); ++p) EXPECT_LT(packets[p - 1].pts, packets[p].pts);
  }
}

TEST(PacketPresentationOrder, DuplicateTimestampsFail) {
  // Three packets cannot be displaced by more than two places, so with depth 4 the repeated 1000
  // is the only ground for an error.
  std::vector<index::PacketPresentationTimestamp> packets = {{0, 0, 1000}, {1000, 1, 1000}, {1000, 2, 1000}};
  EXPECT_EQ(index::verify_packet_presentation_order(packets, 4),
            "video presentation timestamps are missing or duplicated");
}

TEST(PacketPresentationOrder, UnevenStepIsNotUniform) {
  // Equal durations but one pts step of 2000: not a uniform cadence.
  std::vector<index::PacketPresentationTimestamp> packets = {
      {0, 0, 1000}, {4000, 1, 1000}, {1000, 2, 1000}, {2000, 3, 1000}};
  // Sorted, the pts run 0, 1000, 2000, 4000. The packet at 4000 is read at index 1 for place 3,
  // two early against a depth of 1, and none is more than one late, so the uneven last step alone
  // decides.
  EXPECT_EQ(index::verify_packet_presentation_order(packets, 1),
            "irregular presentation timing requires decoded frame mapping");
}

TEST(PacketPresentationOrder, AlternatingStepsOnTheRateGridAreUniform) {
  // 29.97 fps in 1 ms: steps of 33 and 34, every duration 33; frame 4 is read
  // before frames 1 to 3 (a B-pyramid), three packets early with a delay of two.
  const std::vector<std::int64_t> shown = {0, 33, 67, 100, 133, 167};
  const std::vector<std::size_t> read = {0, 4, 2, 1, 3, 5};
  // Builds a new list for each call, because the verifier reorders the one it is given. The nudge
  // moves display frame 3 only, from 100 to 100 + nudge.
  const auto packets = [&](std::int64_t nudge) {
    std::vector<index::PacketPresentationTimestamp> out;
    for (std::size_t d = 0; d < read.size(); ++d)
      out.push_back({shown[read[d]] + (read[d] == 3 ? nudge : 0), d, 33});
    return out;
  };
  const std::string irregular = "irregular presentation timing requires decoded frame mapping";
  auto on_grid = packets(0);
  // At 30000/1001 fps frame i belongs at about i * 33.37 ms: 33.37, 66.73, 100.1, 133.47 and
  // 166.83 round to the values in shown. Without the rate, steps of 33 and 34 just look uneven. A
  // nudge of 2 puts frame 3 at 102, more than a tick from 100.1, and at 25 fps frame 1 would
  // belong at 40, not 33.
  EXPECT_EQ(index::verify_packet_presentation_order(on_grid, 2, {30000, 1001}, {1, 1000}), "");
  auto without_rate = packets(0);
  EXPECT_EQ(index::verify_packet_presentation_order(without_rate, 2), irregular);
  auto off_grid = packets(2);
  EXPECT_EQ(index::verify_packet_presentation_order(off_grid, 2, {30000, 1001}, {1, 1000}), irregular);
  auto wrong_rate = packets(0);
  EXPECT_EQ(index::verify_packet_presentation_order(wrong_rate, 2, {25, 1}, {1, 1000}), irregular);
}

std::vector<std::int64_t> grid(std::int64_t start, std::int64_t count, std::int64_t num, std::int64_t den,
                               std::int64_t base_den) {
  // start + round(i * den / num * base_den)
  std::vector<std::int64_t> pts;
  for (std::int64_t i = 0; i < count; ++i) {
    // Each place is computed from i, not by adding up a rounded period, so rounding errors do not
    // accumulate. The cast below truncates, so adding 0.5 rounds to nearest only for values of
    // zero or more.
    const long double exact = static_cast<long double>(i) * den * base_den / num;
    pts.push_back(start + static_cast<std::int64_t>(exact + 0.5L));
  }
  return pts;
}

TEST(ConstantFrameGrid, NtscRateInNinetyKilohertz) {
  auto pts = grid(1000, 300, 30000, 1001, 90000);
  EXPECT_TRUE(index::frame_pts_on_constant_grid(pts, 1000, {30000, 1001}, {1, 90000}, 3003));
  // Frame 150 belongs at 1000 + 150 * 3003 = 451450. The value 451451 is still accepted and 451452
  // is not, which fixes the tolerance at one tick.
  pts[150] += 1;  // within one tick
  EXPECT_TRUE(index::frame_pts_on_constant_grid(pts, 1000, {30000, 1001}, {1, 90000}, 3003));
  pts[150] += 1;
  EXPECT_FALSE(index::frame_pts_on_constant_grid(pts, 1000, {30000, 1001}, {1, 90000}, 3003));
}

TEST(ConstantFrameGrid, RefusalsTable) {
  const auto pts = grid(0, 50, 25, 1, 1000);
  struct Case {
    std::int64_t start;
    index::Rational64 rate;
    index::Rational64 base;
    std::int64_t last_duration;
    bool expected;
  };
  // The timestamps stay at 0, 40, up to 1960 while the rows vary what is claimed about them. At 24
  // fps the period is 41.67, so a last duration of 42 fits and the refusal has to come from the
  // frames: frame 1 is 1.67 ticks off. A zero rate or a zero time base denominator must give false
  // rather than divide by zero. With a base of 1/10 the period is 0.4 ticks.
  const std::vector<Case> cases = {
      {0, {25, 1}, {1, 1000}, 40, true},
      {0, {25, 1}, {1, 1000}, 41, true},
      {0, {25, 1}, {1, 1000}, 42, false},   // last duration two ticks off
      {0, {25, 1}, {1, 1000}, 0, false},    // last packet without duration
      {40, {25, 1}, {1, 1000}, 40, false},  // first frame not at the start time
      {0, {24, 1}, {1, 1000}, 42, false},   // other rate
      {0, {0, 1}, {1, 1000}, 40, false},
      {0, {25, 1}, {1, 0}, 40, false},
      {0, {25, 1}, {1, 10}, 1, false},      // period rounds below one tick
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index::frame_pts_on_constant_grid(pts, c.start, c.rate, c.base, c.last_duration), c.expected)
        << c.start << " " << c.rate.num << " " << c.base.den << " " << c.last_duration;
  }
  EXPECT_FALSE(index::frame_pts_on_constant_grid({}, 0, {25, 1}, {1, 1000}, 40));
  // The second frame would belong at start + 40, which is past INT64_MAX, so the answer must be
  // false without the sum overflowing.
  const std::vector<std::int64_t> near_end = {INT64_MAX - 10, INT64_MAX - 5};
  EXPECT_FALSE(index::frame_pts_on_constant_grid(near_end, INT64_MAX - 10, {25, 1}, {1, 1000}, 40));
}

// Negative timestamps are valid content here. The damage test below edits this text by exact
// substrings, so a changed key or value has to be changed there as well.
const std::string pts_payload =
    "{\"schema\":\"video-frame-pts-index-v2\",\"indexer_revision\":6,\"source_uuid\":\"source-1\","
    "\"video_stream\":0,\"index_method\":\"packet-presentation-order\",\"frame_count\":4,\"last_duration\":10,"
    "\"pts\":[-20,-10,0,10]}";

TEST(FramePtsRange, ReadsRangesOfPtsPayload) {
  auto all = index::frame_pts_range_from_index(pts_payload, 0, 4, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->pts, (std::vector<std::int64_t>{-20, -10, 0, 10}));
  EXPECT_EQ(all->frame_count, 4u);
  // The range is half open: 3 to 4 is the single frame 3, with pts 10. An end past frame_count and
  // an empty range such as 2 to 2 are both refused.
  auto last = index::frame_pts_range_from_index(pts_payload, 3, 4, false);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first_frame, 3u);
  EXPECT_EQ(last->pts, (std::vector<std::int64_t>{10}));
  EXPECT_FALSE(index::frame_pts_range_from_index(pts_payload, 3, 5, false));
  EXPECT_FALSE(index::frame_pts_range_from_index(pts_payload, 2, 2, false));
  EXPECT_FALSE(index::frame_pts_range_from_index(pts_payload, 0, 4, true));  // not a navigation text
}

TEST(FramePtsRange, RefusesDamagedPayloads) {
  const auto replaced = [](std::string from, std::string to) {
    std::string text = pts_payload;
    // If the substring is absent, find gives npos and replace throws, so a mistyped case cannot
    // slip through as undamaged text.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::string> damaged = {
      replaced("[-20,-10,0,10]", "[-20,-10,10,0]"),   // decreasing outside the range asked
      replaced("[-20,-10,0,10]", "[-20,-10,-10,10]"),  // repeated
      replaced("[-20,-10,0,10]", "[-20,-10,0]"),       // shorter than frame_count
      replaced("[-20,-10,0,10]", "[-20, -10,0,10]"),   // space
      replaced("[-20,-10,0,10]", "[-20,,0,10]"),
      replaced("[-20,-10,0,10]", "[-20,-10,0,-9223372036854775808]"),  // unset timestamp
      replaced("\"frame_count\":4", "\"frame_count\":+4"),
      replaced("\"frame_count\":4", "\"frame_count\":18446744073709551615"),
      replaced("\"indexer_revision\":6", "\"indexer_revision\":5"),
  };
  // Only frame 0 is asked for, yet damage further along must still void the text: the whole
  // payload is checked, not just the part returned.
  for (const auto& text : damaged) EXPECT_FALSE(index::frame_pts_range_from_index(text, 0, 1, false)) << text;
}

TEST(FramePtsRange, NavigationRevisions) {
  const auto navigation = [](int revision) {
    return "{\"schema\":\"worker-navigation-v1\",\"navigation_revision\":" + std::to_string(revision) +
           ",\"frame_count\":3,\"keyframes\":[0],\"frame_pts\":[0,1,2]}";
  };
  // Revision 4 is refused while 5 and 6 are read. The last argument, true, asks for the navigation
  // schema instead of the pts index.
  EXPECT_FALSE(index::frame_pts_range_from_index(navigation(4), 0, 3, true));
  EXPECT_TRUE(index::frame_pts_range_from_index(navigation(5), 0, 3, true));
  auto six = index::frame_pts_range_from_index(navigation(6), 1, 3, true);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->pts, (std::vector<std::int64_t>{1, 2}));
}

TEST(Av1ProofLookup, FindsExportsOnlyInTheCodecLibrary) {
  const void* parser_init = reinterpret_cast<const void*>(&av_parser_init);
  EXPECT_EQ(platform::find_symbol_in_module_of(parser_init, "av_parser_init"), parser_init);
  // Debian's libavcodec has no indexing proof.
  EXPECT_EQ(platform::find_symbol_in_module_of(parser_init, "av_veltrane_av1_indexing_proof_v1"), nullptr);
  int local = 0;
  // The address of a stack variable belongs to no loaded module, so the lookup must fail even
  // though the process does have this symbol.
  EXPECT_EQ(platform::find_symbol_in_module_of(&local, "av_parser_init"), nullptr);
}

// Takes the place of the codec library's proof function, so the available state can be tested with
// a library that lacks it.
int proof_yes(AVCodecParserContext*) { return 1; }

TEST(PacketProofCache, Av1PayloadsNeedTheProofHere) {
  const std::string av1 = "{\"schema\":\"video-frame-pts-index-v2\",\"av1_packet_proof\":1,\"index_method\":\"x\"}";
  const std::string other = "{\"schema\":\"video-frame-pts-index-v2\",\"index_method\":\"x\"}";
  const std::string zero = "{\"schema\":\"video-frame-pts-index-v2\",\"av1_packet_proof\":0,\"index_method\":\"x\"}";
  // With no proof function, a payload marked av1_packet_proof 1 is refused, while one without the
  // key stays usable because it does not depend on the proof.
  index::override_av1_packet_proof_for_testing(nullptr);
  EXPECT_FALSE(index::av1_packet_proof_available());
  EXPECT_TRUE(index::packet_proof_cache_compatible(other));
  EXPECT_FALSE(index::packet_proof_cache_compatible(av1));
  index::override_av1_packet_proof_for_testing(&proof_yes);
  EXPECT_TRUE(index::av1_packet_proof_available());
  EXPECT_TRUE(index::packet_proof_cache_compatible(av1));
  // A marker of 0 is refused even with the proof available, so the key's presence is not enough.
  EXPECT_FALSE(index::packet_proof_cache_compatible(zero));
  // The override outlasts the test body, so it is cleared for tests that run later in the same
  // process.
  index::override_av1_packet_proof_for_testing(nullptr);
}

}  // namespace
}  // namespace veltrane::media
