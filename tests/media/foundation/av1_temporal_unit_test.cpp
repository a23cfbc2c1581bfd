/*
 * Checks which byte sequences the framing accepts as an AV1 temporal unit, and what it remembers
 * between calls. Small hand-built OBUs are joined into units for a table of single rules, and a
 * second test follows the remembered sequence header through a series of calls on one object. The
 * last test feeds real libaom output, cut at its delimiters, through one framing object in stream
 * order, because later units may depend on a sequence header seen earlier. It then tries shortened
 * copies of the first unit.
 */
#include "media/foundation/bitstream/av1_temporal_unit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/media/foundation/bitstream_test_support.h"

namespace veltrane::media {
namespace {

using test::bytes;
using test::Bytes;
using test::concat;

// OBU with the size field set: header byte for `type`, leb128 size, payload.
Bytes obu(unsigned type, const Bytes& payload) {
  // The type sits in bits 3 to 6 and 0x02 marks the size field as present: type 6 with two payload
  // bytes starts 0x32, 0x02. The size is written as one byte, which is valid leb128 up to 127
  // bytes of payload.
  Bytes out = bytes({static_cast<int>((type << 3) | 0x02), static_cast<int>(payload.size())});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

const Bytes delimiter = obu(2, {});
const Bytes sequence_header = obu(1, bytes({0x00, 0x00, 0x00}));
// After three profile bits, 0x18 sets the still_picture bit and then the
// reduced_still_picture_header bit. The plain header above leaves both clear.
const Bytes still_sequence_header = obu(1, bytes({0x18, 0x00}));  // reduced_still_picture_header
// The first payload bit is show_existing_frame, two bits of frame type follow, and then
// show_frame. So 0x10 is a new frame that is shown, 0x00 one that is not, and 0x80 in a frame
// header repeats an existing frame.
const Bytes shown_frame = obu(6, bytes({0x10, 0xAB}));            // show_frame set
const Bytes hidden_frame = obu(6, bytes({0x00, 0xAB}));
const Bytes show_existing = obu(3, bytes({0x80}));
const Bytes metadata = obu(5, bytes({0x01, 0x02}));

// The flag frame_required goes to inspect as its second argument, and expected is the answer
// inspect must give.
struct Av1Case {
  const char* name;
  Bytes temporal_unit;
  bool frame_required;
  bool expected;
};

TEST(Av1TemporalUnitFraming, JudgesTemporalUnitsWithARememberedSequenceHeader) {
  // With a frame required, a unit needs exactly one shown frame, and neither a delimiter nor a
  // sequence header may follow it. Without one, frames and delimiters are refused, while an empty
  // unit or bare metadata passes. Among the raw cases, extension byte 0x20 means temporal layer 1
  // and is refused, and the size bytes 0x81 0x00 decode to 1 + (0 << 7) = 1, accepted although one
  // byte would have done.
  const std::vector<Av1Case> cases = {
      {"empty, frame not required", {}, false, true},
      {"empty, frame required", {}, true, false},
      {"delimiter and shown frame", concat({delimiter, shown_frame}), true, true},
      {"delimiter and hidden frame", concat({delimiter, hidden_frame}), true, false},
      {"hidden then shown frame", concat({hidden_frame, shown_frame}), true, true},
      {"two shown frames", concat({shown_frame, shown_frame}), true, false},
      {"two delimiters then frame", concat({delimiter, delimiter, shown_frame}), true, true},
      {"delimiter after frame", concat({shown_frame, delimiter}), true, false},
      {"delimiter with payload", concat({obu(2, bytes({0})), shown_frame}), true, false},
      {"sequence header after frame", concat({shown_frame, sequence_header}), true, false},
      {"sequence header then frame", concat({sequence_header, shown_frame}), true, true},
      {"show existing frame header", concat({delimiter, show_existing}), true, true},
      {"frame header without show_existing", concat({obu(3, bytes({0x10}))}), true, false},
      {"frame OBU with show_existing", concat({obu(6, bytes({0x80}))}), true, false},
      {"empty frame payload", concat({obu(6, {})}), true, false},
      {"tile group", concat({shown_frame, obu(4, bytes({1}))}), true, false},
      {"redundant frame header", concat({shown_frame, obu(7, bytes({1}))}), true, false},
      {"tile list", concat({obu(8, bytes({1}))}), false, false},
      {"reserved type", concat({obu(10, bytes({1}))}), false, false},
      {"type 0", concat({obu(0, bytes({1}))}), false, false},
      {"metadata and padding", concat({metadata, obu(15, {})}), false, true},
      {"empty metadata", concat({obu(5, {})}), false, false},
      {"frame not allowed", concat({shown_frame}), false, false},
      {"delimiter not allowed", concat({delimiter}), false, false},
      {"forbidden bit", bytes({0x80 | (6 << 3) | 0x02, 1, 0x10}), true, false},
      {"reserved bit", bytes({(6 << 3) | 0x03, 1, 0x10}), true, false},
      {"extension byte zero", bytes({(6 << 3) | 0x06, 0x00, 1, 0x10}), true, true},
      {"extension byte layered", bytes({(6 << 3) | 0x06, 0x20, 1, 0x10}), true, false},
      {"extension byte missing", bytes({(6 << 3) | 0x06}), true, false},
      {"size beyond data", bytes({(6 << 3) | 0x02, 5, 0x10}), true, false},
      {"size field cut off", bytes({(6 << 3) | 0x02, 0x80}), true, false},
      {"size field too long",
       bytes({(6 << 3) | 0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), true, false},
      {"two-byte size", bytes({(6 << 3) | 0x02, 0x81, 0x00, 0x10}), true, true},
      {"no size field runs to the end", bytes({(6 << 3), 0x10, 0xAA, 0xBB}), true, true},
  };
  for (const auto& c : cases) {
    // A new object for each case keeps one case's state out of the next. The sequence header goes
    // in first, with no frame required since it holds none, so that a refusal comes from the case
    // itself.
    bitstream::Av1TemporalUnitFraming framing;
    ASSERT_TRUE(framing.inspect(sequence_header, false)) << c.name;
    EXPECT_EQ(framing.inspect(c.temporal_unit, c.frame_required), c.expected) << c.name;
  }
}

TEST(Av1TemporalUnitFraming, NeedsASequenceHeaderAndFollowsStillPictures) {
  bitstream::Av1TemporalUnitFraming framing;
  // Without a remembered sequence header, the framing refuses even a unit that the table above
  // accepts.
  EXPECT_FALSE(framing.inspect(concat({delimiter, shown_frame}), true));
  EXPECT_FALSE(framing.sequence_header_seen);

  ASSERT_TRUE(framing.inspect(concat({still_sequence_header, metadata}), false));
  EXPECT_TRUE(framing.sequence_header_seen);
  EXPECT_TRUE(framing.reduced_still_picture_header);
  // A reduced still picture header means the frame header carries no show bits, so the same 0x00
  // byte that is refused after a plain header passes here.
  EXPECT_TRUE(framing.inspect(hidden_frame, true));  // still pictures are always shown
  EXPECT_FALSE(framing.inspect(show_existing, true));

  // A failing unit keeps what it set before failing.
  EXPECT_FALSE(framing.inspect(concat({sequence_header, obu(4, bytes({1}))}), true));
  // The plain sequence header came before the refused tile group and had already cleared the flag.
  // The hidden frame is therefore judged by its show_frame bit again and refused.
  EXPECT_FALSE(framing.reduced_still_picture_header);
  EXPECT_FALSE(framing.inspect(hidden_frame, true));
}

// Cuts a low-overhead OBU stream (every OBU with a size field) into temporal
// units at its temporal delimiters.
std::vector<Bytes> temporal_units(const Bytes& stream) {
  std::vector<Bytes> units;
  std::size_t pos = 0;
  while (pos + 1 < stream.size()) {
    const std::size_t begin = pos;
    const unsigned type = (stream[pos] >> 3) & 0x0F;
    // Bit 0x04 announces an extension byte between the header and the size.
    pos += (stream[pos] & 0x04) ? 2 : 1;
    std::size_t size = 0;
    // Each leb128 byte adds seven bits, lowest group first: 0x81 0x01 gives 1 + (1 << 7) = 129. A
    // clear top bit ends the number.
    for (unsigned shift = 0; pos < stream.size(); shift += 7) {
      const std::uint8_t byte = stream[pos++];
      size |= static_cast<std::size_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    pos = std::min(stream.size(), pos + size);
    // OBUs ahead of the first delimiter open a unit of their own, so back() is never called on an
    // empty vector.
    if (type == 2 || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), stream.begin() + begin, stream.begin() + pos);
  }
  return units;
}

TEST(Av1TemporalUnitFraming, AcceptsEveryTemporalUnitOfLibaomOutput) {
  test::ScratchFolder folder;
  const Bytes stream = test::encode_elementary_stream(folder, "aom", 20, "-c:v libaom-av1 -cpu-used 8", "obu");
  ASSERT_FALSE(stream.empty());
  const auto units = temporal_units(stream);
  // Twenty frames go in and twenty units must come out, because a hidden frame shares the unit of
  // the shown frame that follows it.
  ASSERT_EQ(units.size(), 20U);
  bitstream::Av1TemporalUnitFraming framing;
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_TRUE(framing.inspect(units[i], true)) << "temporal unit " << i;
  }
  EXPECT_TRUE(framing.sequence_header_seen);
  EXPECT_FALSE(framing.reduced_still_picture_header);
  // Cut short, a temporal unit never reads past its end.
  for (std::size_t size = 0; size < units[0].size(); ++size) {
    // The answer is ignored because a cut may fall between two OBUs. A new object keeps a sequence
    // header from an earlier prefix from affecting this one.
    bitstream::Av1TemporalUnitFraming fresh;
    (void)fresh.inspect(std::span(units[0]).first(size), true);
  }
}

}  // namespace
}  // namespace veltrane::media
