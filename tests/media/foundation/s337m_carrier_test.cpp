/*
 * Checks reading and writing of 16-bit SMPTE 337M files that carry Dolby E. Input files are put
 * together from synthetic bursts in a scratch folder, then parsed into frames that hold the
 * preamble and the data words in big-endian order. Writing the frames back must reproduce the same
 * bytes, and the streaming reader and the totals must match the whole-file parse. Refusals are
 * checked by their exact message, the payload hash and the path test against fixed values.
 */
#include "media/foundation/payload/s337m_carrier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/media/foundation/ffmpeg_clips.h"
#include "tests/media/foundation/payload_test_support.h"
#include "tests/support/test_files.h"

namespace veltrane::media {
namespace {

using test::Bytes;

// Which message applies depends on where reading fails: this one when the file does not open with
// an acceptable burst, kTornBurst when broken data comes after a good first burst.
constexpr const char* kNotACarrier = "only 16-bit little-endian SMPTE 337M Dolby E carriers are supported";
constexpr const char* kTornBurst = "invalid or truncated SMPTE 337M burst";

// One 16-bit Dolby E burst: preamble, first Dolby E word, `words` more data
// words counting up from `seed`, then `stuffing` zero words.
Bytes burst(int words, std::uint8_t seed, int stuffing = 0, std::uint8_t sync_low = 0x8E) {
  // A burst is 10 + 2 * (words + stuffing) bytes long, as the preamble takes eight and the sync
  // word two; burst(5, 0x10, 3) gives 26. Words are stored low byte first.
  Bytes b{0x72, 0xF8, 0x1F, 0x4E, 0x1C, 0x01, 0x40, 0x0C, sync_low, 0x07};
  for (int i = 0; i < words; ++i) {
    b.push_back(static_cast<std::uint8_t>(seed + i));
    b.push_back(static_cast<std::uint8_t>(0x80 | i));
  }
  b.insert(b.end(), static_cast<std::size_t>(stuffing) * 2, 0);
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using veltrane::test::read_file_bytes;
using veltrane::test::write_file_bytes;

TEST(S337mCarrier, ParseWriteParseIsIdentical) {
  clips::ScratchFolder scratch;
  const auto source = scratch / "in.s337m";
  // The second burst has 0x8F as the low byte of its sync word, which must be accepted and survive
  // the round trip.
  const Bytes carrier = join({burst(5, 0x10, 3), burst(2, 0x20, 0, 0x8F), burst(4, 0x30, 1)});
  write_file_bytes(source, carrier);

  std::vector<payload::S337mFrame> frames;
  std::string error = "untouched";
  ASSERT_TRUE(payload::parse_s337m_16le(source.string(), &frames, &error));
  EXPECT_EQ(error, "untouched");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].preamble, (Bytes{0x72, 0xF8, 0x1F, 0x4E, 0x1C, 0x01, 0x40, 0x0C}));
  // Payload words are big-endian; the stuffing stays with the burst before it.
  EXPECT_EQ(frames[0].payload.size(), 2u * (1 + 5 + 3));
  // The file holds 8E 07 10 80 at this point, so each pair is swapped in the payload.
  EXPECT_EQ((Bytes(frames[0].payload.begin(), frames[0].payload.begin() + 4)), (Bytes{0x07, 0x8E, 0x80, 0x10}));
  EXPECT_EQ(frames[1].payload.size(), 6u);
  EXPECT_EQ(frames[1].payload[1], 0x8F);
  EXPECT_EQ(payload::s337m_payload_bytes(frames), 18u + 6u + 12u);

  const auto copy = scratch / "out.dolbye";
  ASSERT_TRUE(payload::write_s337m_16le(frames, copy.string(), &error));
  // Byte equality needs the writer to swap the words back and to keep the stuffing.
  EXPECT_EQ(read_file_bytes(copy), carrier);
  std::vector<payload::S337mFrame> again;
  ASSERT_TRUE(payload::parse_s337m_16le(copy.string(), &again));
  ASSERT_EQ(again.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(again[i].preamble, frames[i].preamble);
    EXPECT_EQ(again[i].payload, frames[i].payload);
  }
  EXPECT_EQ(payload::s337m_payload_hash(again), payload::s337m_payload_hash(frames));

  // The shortest burst: a preamble and the Dolby E sync word only.
  write_file_bytes(source, join({burst(0, 0), burst(1, 0x50)}));
  // frames still holds three entries from the first parse; a count of two shows that parsing
  // replaces the contents instead of appending.
  ASSERT_TRUE(payload::parse_s337m_16le(source.string(), &frames));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, (Bytes{0x07, 0x8E}));

  write_file_bytes(source, burst(7, 0x40, 20));
  ASSERT_TRUE(payload::parse_s337m_16le(source.string(), &frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.size(), 2u * (1 + 7 + 20));
}

TEST(S337mCarrier, RefusesWhatIsNotAWhole16BitDolbyECarrier) {
  clips::ScratchFolder scratch;
  const Bytes good = burst(4, 0x10);
  Bytes other_data_type = good;
  other_data_type[4] = 0x01;  // AC-3
  Bytes other_sync_word = good;
  other_sync_word[8] = 0x90;
  // The first burst is 18 bytes, so the extra zero puts the second preamble at offset 19, in the
  // middle of a 16-bit word.
  Bytes odd_offset = join({burst(4, 0x10), Bytes{0}, burst(4, 0x20)});
  // The ten-byte case ends right after the sync word. Alone in a file such a burst is refused,
  // though one of the same length is accepted when another burst follows it.
  const struct {
    const char* name;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"empty file", {}, kNotACarrier},
      {"shorter than a preamble", Bytes(good.begin(), good.begin() + 7), kNotACarrier},
      {"preamble without data word", Bytes(good.begin(), good.begin() + 10), kNotACarrier},
      {"zero words before the first burst", join({Bytes(4, 0), good}), kNotACarrier},
      {"20-bit mode", join({Bytes{0x72, 0xF8, 0x06, 0x1F, 0x4E, 0x05, 0x1C, 0, 0}, Bytes(12, 0)}), kNotACarrier},
      {"24-bit mode", join({Bytes{0x72, 0xF8, 0x96, 0x1F, 0x4E, 0xA5, 0x1C, 0, 0}, Bytes(12, 0)}), kNotACarrier},
      {"not Dolby E", other_data_type, kNotACarrier},
      {"no Dolby E sync word", other_sync_word, kNotACarrier},
      {"preamble at an odd offset", odd_offset, kTornBurst},
      {"torn last word", join({good, burst(2, 0x30), Bytes{0x55}}), kTornBurst},
  };
  const auto path = scratch / "case.s337m";
  for (const auto& c : cases) {
    write_file_bytes(path, c.bytes);
    // Two dummy frames go in, so that the empty result proves that a refusal clears the
    // destination.
    std::vector<payload::S337mFrame> frames(2);
    std::string error;
    EXPECT_FALSE(payload::parse_s337m_16le(path.string(), &frames, &error)) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
    EXPECT_TRUE(frames.empty()) << c.name;
  }

  std::vector<payload::S337mFrame> frames;
  std::string error;
  EXPECT_FALSE(payload::parse_s337m_16le((scratch / "missing.s337m").string(), &frames, &error));
  EXPECT_EQ(error, "carrier input open failed");
  // A folder given as the carrier fails with the same message as an absent file.
  EXPECT_FALSE(payload::parse_s337m_16le(scratch.path().string(), &frames, &error));
  EXPECT_EQ(error, "carrier input open failed");
  EXPECT_FALSE(payload::parse_s337m_16le(path.string(), nullptr, &error));
  EXPECT_EQ(error, "frame destination is missing");
  // With neither a destination nor an error pointer, the call must still simply return false.
  EXPECT_FALSE(payload::parse_s337m_16le(path.string(), nullptr));
}

// The streaming reader cuts the same bursts and refuses the same files as the
// whole-file parse, whatever the size of its reads (bursts and preambles
// straddling two reads included), and its totals are the parse's.
TEST(S337mCarrier, StreamingReaderAgreesWithTheParse) {
  clips::ScratchFolder scratch;
  const Bytes good = burst(4, 0x10);
  // In the second carrier some data words begin with 0x72, the first preamble byte, but 0xF8 never
  // follows, so they must not be cut as new bursts. Its 300-word burst is 610 bytes long and spans
  // many of the small reads.
  const Bytes carriers[] = {
      join({burst(5, 0x10, 3), burst(2, 0x20, 0, 0x8F), burst(4, 0x30, 1), burst(0, 0)}),
      join({burst(1, 0x72, 2), burst(300, 0x72), burst(3, 0x40, 40)}),
      good,
      join({burst(4, 0x10), Bytes{0}, burst(4, 0x20)}),  // torn
      join({good, burst(2, 0x30), Bytes{0x55}}),          // torn last word
      Bytes(good.begin(), good.begin() + 10),             // no carrier
  };
  const auto path = scratch / "case.s337m";
  for (std::size_t c = 0; c < std::size(carriers); ++c) {
    write_file_bytes(path, carriers[c]);
    std::vector<payload::S337mFrame> frames;
    std::string parse_error;
    const bool parsed = payload::parse_s337m_16le(path.string(), &frames, &parse_error);
    // Odd sizes split 16-bit words between reads, while 4096 is larger than each of these files.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{13}, std::size_t{4096}}) {
      std::vector<Bytes> preambles;
      std::vector<Bytes> words;
      std::string error;
      const bool read = payload::read_s337m_16le(
          path.string(),
          [&](const payload::S337mBurstView& view) {
            preambles.emplace_back(view.preamble.begin(), view.preamble.end());
            words.emplace_back(view.words.begin(), view.words.end());
          },
          &error, chunk);
      ASSERT_EQ(read, parsed) << c << " " << chunk;
      EXPECT_EQ(error, parse_error) << c << " " << chunk;
      // For a refused carrier the result and message are compared, but not what the callback
      // collected.
      if (!parsed) continue;
      ASSERT_EQ(preambles.size(), frames.size()) << c << " " << chunk;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(preambles[i], frames[i].preamble);
        EXPECT_EQ(join({preambles[i], words[i]}), payload::s337m_burst_bytes(frames[i]));
      }
    }
    const std::optional<payload::S337mCarrierTotals> totals = payload::s337m_carrier_totals(path.string());
    ASSERT_EQ(totals.has_value(), parsed) << c;
    if (!parsed) continue;
    EXPECT_EQ(totals->bursts, frames.size());
    EXPECT_EQ(totals->payload_bytes, payload::s337m_payload_bytes(frames));
    EXPECT_EQ(totals->payload_hash, payload::s337m_payload_hash(frames));
  }
}

TEST(S337mCarrier, WriteRefusals) {
  clips::ScratchFolder scratch;
  const auto path = scratch / "out.s337m";
  std::string error;
  EXPECT_FALSE(payload::write_s337m_16le({}, path.string(), &error));
  EXPECT_EQ(error, "no Dolby E bursts to write");
  // The empty list is refused before the output file is created.
  EXPECT_FALSE(std::filesystem::exists(path));

  const payload::S337mFrame good{Bytes(8, 1), Bytes{2, 3}};
  EXPECT_FALSE(payload::write_s337m_16le({good, payload::S337mFrame{Bytes(7, 1), Bytes{2, 3}}}, path.string(), &error));
  EXPECT_EQ(error, "invalid Dolby E bridge frame");
  // Frames are checked one by one as they are written, so the good first frame is already on disk
  // when the seven-byte preamble is met. Its payload 2, 3 appears as 3, 2 because of the swap.
  EXPECT_EQ(read_file_bytes(path), (Bytes{1, 1, 1, 1, 1, 1, 1, 1, 3, 2}));  // the bursts before stay
  EXPECT_FALSE(payload::write_s337m_16le({payload::S337mFrame{Bytes(8, 1), Bytes{2, 3, 4}}}, path.string(), &error));
  EXPECT_EQ(error, "invalid Dolby E bridge frame");

  EXPECT_FALSE(payload::write_s337m_16le({good}, (scratch / "no" / "folder.s337m").string(), &error));
  EXPECT_EQ(error, "carrier output open failed");
}

TEST(S337mCarrier, HashAndPathNames) {
  // This is the FNV-1a 64 offset basis, the start value that remains when no bytes are hashed.
  EXPECT_EQ(payload::s337m_payload_hash({}), 0xCBF29CE484222325ull);
  EXPECT_EQ(payload::s337m_payload_bytes({}), 0u);
  // FNV-1a 64 of "foobar", split over two bursts; preambles do not count.
  const std::vector<payload::S337mFrame> frames{{Bytes(8, 0xEE), Bytes{'f', 'o', 'o'}},
                                                {Bytes(8, 0x11), Bytes{'b', 'a', 'r'}}};
  // The hash state carries over from one frame to the next, so burst boundaries do not affect the
  // value.
  EXPECT_EQ(payload::s337m_payload_hash(frames), 0x85944171F73967E8ull);
  EXPECT_EQ(payload::s337m_payload_bytes(frames), 6u);

  // Matching ignores case and looks at the last extension of the final path component. A name made
  // of the extension alone, such as .dolbye, does not count.
  const struct {
    const char* path;
    bool carrier;
  } names[] = {
      {"a.s337m", true},          {"dir/A.S337M", true},    {"x.DolbyE", true},   {"x.dolbye", true},
      {"x.s337", false},          {".dolbye", false},       {"dir/.s337m", false}, {"x.s337m.wav", false},
      {"x.dolbye/inner", false},  {"plain", false},         {"", false},
  };
  for (const auto& n : names) EXPECT_EQ(payload::is_s337m_path(n.path), n.carrier) << n.path;
}

}  // namespace
}  // namespace veltrane::media
