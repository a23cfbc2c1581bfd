/*
 * Checks which VP9 packets are accepted as a point to start decoding. The tests pack a Header into
 * the leading bits of a frame with write and pass the bytes to parse_vp9_frame_start and
 * vp9_packet_starts_decoding. A key frame qualifies, as does an intra-only frame that refreshes
 * all eight slots; malformed headers must give neither a parse result nor a start.
 */
#include "media/foundation/bitstream/vp9_frame_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media/foundation/bitstream/bit_writer.h"

namespace veltrane::media {
namespace {

// The defaults describe a shown key frame of profile 0, so a case names just what differs.
struct Header {
  unsigned profile = 0;
  bool show_existing = false;
  bool key = true;
  bool show = true;
  bool error_resilient = false;
  bool intra_only = false;
  std::uint32_t sync = 0x498342;
  unsigned color_space = 1;
  std::uint8_t refresh = 0;
};

// The header's leading fields as an encoder writes them, padded with a few
// zero bytes standing for the rest of the frame.
std::vector<std::uint8_t> write(const Header& h) {
  bitstream::BitWriter w;
  w.bits(2, 2);
  // The profile goes low bit first, so profile 2 is written as 0, 1; profile 3 adds a reserved
  // zero bit.
  w.bits(h.profile & 1, 1);
  w.bits(h.profile >> 1, 1);
  if (h.profile == 3) w.bits(0, 1);
  w.bits(h.show_existing, 1);
  if (h.show_existing) {
    w.bits(5, 3);
  } else {
    w.bits(h.key ? 0 : 1, 1);
    w.bits(h.show, 1);
    w.bits(h.error_resilient, 1);
    if (h.key) {
      w.bits(h.sync, 24);
    } else {
      // The intra-only bit exists just for hidden frames, so a Header with intra_only set needs
      // show = false to keep the fields below in step with it.
      if (!h.show) w.bits(h.intra_only, 1);
      if (!h.error_resilient) w.bits(0, 2);
      if (h.intra_only) {
        w.bits(h.sync, 24);
        if (h.profile > 0) {
          if (h.profile >= 2) w.bits(1, 1);
          w.bits(h.color_space, 3);
          if (h.color_space != 7) w.bits(0, 1);
          // RGB, color space 7, has one reserved bit here; other color spaces have two subsampling
          // bits and a reserved one.
          if (h.profile == 1 || h.profile == 3) w.bits(h.color_space != 7 ? 0b100 : 0, h.color_space != 7 ? 3 : 1);
        }
      }
      w.bits(h.refresh, 8);
    }
  }
  w.bits(0, 32);
  return w.take();
}

TEST(Vp9FrameStart, OnlyKeyFramesAndIntraOnlyFramesRefreshingEverySlotStartDecoding) {
  struct Case {
    const char* name;
    Header header;
    bool starts;
  };
  // An inter frame may refresh every slot and still depend on earlier frames, so 0xFF alone is not
  // enough.
  const Case cases[] = {
      {"key frame", {}, true},
      {"key frame, profile 2", {.profile = 2}, true},
      {"inter frame", {.key = false, .refresh = 0xFF}, false},
      {"hidden inter frame", {.key = false, .show = false, .refresh = 0xFF}, false},
      {"intra-only refreshing all", {.key = false, .show = false, .intra_only = true, .refresh = 0xFF}, true},
      {"intra-only refreshing one slot", {.key = false, .show = false, .intra_only = true, .refresh = 0x01}, false},
      {"intra-only, profile 1",
       {.profile = 1, .key = false, .show = false, .intra_only = true, .refresh = 0xFF}, true},
      {"intra-only, profile 3, RGB",
       {.profile = 3, .key = false, .show = false, .intra_only = true, .color_space = 7, .refresh = 0xFF}, true},
      {"intra-only, profile 2, error resilient",
       {.profile = 2, .key = false, .show = false, .error_resilient = true, .intra_only = true, .refresh = 0xFF},
       true},
      {"shows an earlier frame", {.show_existing = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = write(c.header);
    const auto start = bitstream::parse_vp9_frame_start(bytes);
    ASSERT_TRUE(start.has_value());
    // The key default stays true when an earlier frame is shown, but write leaves that bit out,
    // hence the second condition.
    EXPECT_EQ(start->key_frame, c.header.key && !c.header.show_existing);
    EXPECT_EQ(bitstream::vp9_packet_starts_decoding(bytes), c.starts);
  }
}

TEST(Vp9FrameStart, RefusesWhatIsNoFrameHeader) {
  std::vector<std::uint8_t> wrong_marker = write({});
  wrong_marker[0] &= 0x3F;
  std::vector<std::uint8_t> cut = write({.key = false, .show = false, .intra_only = true, .refresh = 0xFF});
  // Eleven bits precede the sync code in this header, so three bytes end 13 bits into it.
  cut.resize(3);
  const std::vector<std::vector<std::uint8_t>> cases = {
      {}, wrong_marker, write({.sync = 0x498343}),
      write({.key = false, .show = false, .intra_only = true, .sync = 0, .refresh = 0xFF}), cut};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(bitstream::parse_vp9_frame_start(cases[i]).has_value()) << i;
    EXPECT_FALSE(bitstream::vp9_packet_starts_decoding(cases[i])) << i;
  }
}

}  // namespace
}  // namespace veltrane::media
