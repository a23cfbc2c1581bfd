/*
 * Tests the MP4 sample table readers, first on small files built byte by byte, then on clips muxed
 * by FFmpeg and compared with ffprobe. A test fills in a Layout, build_file turns it into ftyp,
 * moov and mdat boxes, and the fixture writes the bytes to a scratch folder and runs the H.264 or
 * AV1 reader on them. The default Layout is a file the AV1 reader accepts, so a test that changes
 * one thing shows what that one thing does. Throughout, a file that can be read but is refused is
 * kept apart from a file that cannot be read at all.
 */
#include "media/index/mp4_sample_table.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "media/index/navigation_export.h"
#include "media/index/source_fingerprint.h"
#include "tests/media/foundation/bitstream_test_support.h"
#include "tests/support/test_clips.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using test::BitWriter;
using test::bytes;
using test::Bytes;
using test::concat;

// ---- hand-built ISO-BMFF ----

Bytes be(std::uint64_t value, int count) {
  // Most significant byte first, as MP4 stores its integers. Only the low count bytes are kept, so
  // be(0x0102, 4) gives 00 00 01 02, and a negative number cast to 64 bits still comes out as the
  // right 4-byte two's complement value.
  Bytes out;
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

// The size field counts its own 4 bytes and the 4 type bytes, hence the + 8. The type must be
// exactly four characters, or everything after it shifts.
Bytes box(const std::string& type, const Bytes& payload) {
  return concat({be(payload.size() + 8, 4), Bytes(type.begin(), type.end()), payload});
}

// A box whose payload starts with one version byte and three flag bytes, which the body passed in
// must leave out.
Bytes full_box(const std::string& type, int version, std::uint32_t flags, const Bytes& body) {
  return box(type, concat({be(version, 1), be(flags, 3), body}));
}

// Writes a 64x64 profile 0 sequence header. A still picture uses the reduced form, which drops the
// timing, operating point, frame id and inter tool fields, so each of those is written only when
// still is false. One missing or extra bit would move every later field.
Bytes av1_sequence_header(bool still) {
  BitWriter w;
  w.bits(0, 3).bits(still ? 1 : 0, 1).bits(still ? 1 : 0, 1);
  if (still) {
    w.bits(0, 5);  // seq_level_idx[0]
  } else {
    w.bits(0, 1).bits(0, 1).bits(0, 5).bits(0, 12).bits(0, 5);
  }
  // The first two fields are the bit widths minus one, so 15 announces 16-bit sizes. The sizes are
  // also stored minus one, so 63 means 64 pixels.
  w.bits(15, 4).bits(15, 4).bits(63, 16).bits(63, 16);
  if (!still) w.bits(0, 1);  // frame_id_numbers_present_flag
  w.bits(0, 3);
  if (!still) {
    w.bits(0, 4).bits(1, 1).bits(0, 2);  // order hint on
    w.bits(1, 1).bits(1, 1);             // choose screen content tools, choose integer mv
    w.bits(6, 3);                        // order_hint_bits_minus_1
  }
  w.bits(0, 1).bits(1, 1).bits(1, 1);  // superres, cdef, restoration
  // color_config: 8-bit, not mono, no description, limited range, 4:2:0, csp 0.
  w.bits(0, 1).bits(0, 1).bits(0, 1).bits(0, 1).bits(0, 2).bits(0, 1);
  w.bits(0, 1);  // film_grain_params_present
  w.trailing();
  return w.rbsp();
}

// Bytes 0 to 3 are the fixed part of the record, byte 4 is the OBU header (0x0A: sequence header
// with a size field) and byte 5 its size. The size fits in one byte because the header is far
// shorter than 128 bytes. The default 0x0C in byte 2 sets both subsampling bits, 4:2:0, to agree
// with the colour fields of the sequence header.
Bytes av1c_payload(bool still, std::uint8_t byte2 = 0x0C) {
  const Bytes header = av1_sequence_header(still);
  return concat({bytes({0x81, 0x00, byte2, 0x00, 0x0A, static_cast<int>(header.size())}), header});
}

// A baseline SPS (64x64, frame pictures) with its PPS; a High 4:4:4 SPS with
// separate colour planes when asked.
Bytes h264_sps(bool separate_planes) {
  BitWriter w;
  // Profile 244 carries chroma and bit depth fields that profile 66 does not have, so they are
  // written only for it; ue(3) followed by a 1 bit selects 4:4:4 with separate planes. Further on,
  // the two ue(3) are the width and height in macroblocks minus one: (3 + 1) * 16 = 64.
  w.bits(separate_planes ? 244 : 66, 8).bits(0, 8).bits(30, 8).ue(0);
  if (separate_planes) w.ue(3).bits(1, 1).ue(0).ue(0).bits(0, 1).bits(0, 1);
  w.ue(0).ue(2).ue(1).bits(0, 1).ue(3).ue(3).bits(1, 1).bits(1, 1).bits(0, 1).bits(0, 1).trailing();
  return w.nal(bytes({0x67}));
}

Bytes h264_pps() {
  BitWriter w;
  w.ue(0).ue(0).bits(0, 1).bits(0, 1).ue(0).ue(0).ue(0).bits(0, 1).bits(0, 2).se(0).se(0).se(0);
  w.bits(1, 1).bits(0, 1).bits(0, 1).trailing();
  return w.nal(bytes({0x68}));
}

// The low two bits of length_byte hold the NAL length size minus one, so 0xFF means 4-byte lengths
// and 0xFE means 3-byte lengths. The low five bits of 0xE1 count one SPS. Profile, compatibility
// and level are copied from sps[1] to sps[3], since sps[0] is the NAL header, which keeps the
// record in agreement with the SPS it carries.
Bytes avcc_payload(int length_byte = 0xFF, bool with_pps = true, bool separate_planes = false) {
  const Bytes sps = h264_sps(separate_planes);
  const Bytes pps = h264_pps();
  Bytes out = concat({bytes({1, sps[1], sps[2], sps[3], length_byte, 0xE1}), be(sps.size(), 2), sps});
  if (with_pps)
    out = concat({out, bytes({1}), be(pps.size(), 2), pps});
  else
    out = concat({out, bytes({0})});
  return out;
}

// The 78 bytes are the fixed fields of a video sample entry; width lies at bytes 24 and 25, height
// at 26 and 27, both big-endian. The child boxes follow directly, so config_box may hold several
// boxes in a row.
Bytes sample_entry(const std::string& type, const Bytes& config_box, std::uint32_t width = 64) {
  Bytes p(78, 0);
  p[7] = 1;  // data reference index
  p[24] = static_cast<std::uint8_t>(width >> 8);
  p[25] = static_cast<std::uint8_t>(width);
  p[27] = 64;
  return box(type, concat({p, config_box}));
}

Bytes elst(int version, const std::vector<std::array<std::int64_t, 2>>& entries) {
  Bytes body = be(entries.size(), 4);
  for (const auto& [segment, time] : entries)
    body = concat({body, be(static_cast<std::uint64_t>(segment), version ? 8 : 4),
                   be(static_cast<std::uint64_t>(time), version ? 8 : 4), be(0x10000, 4)});
  return box("edts", full_box("elst", version, 0, body));
}

// Serves both stts and ctts, which share the same shape: a row count, then a run length and a
// value of 4 bytes each. Values wider than 32 bits would be cut.
Bytes count_value_table(const std::string& type, int version, const std::vector<std::array<std::int64_t, 2>>& rows) {
  Bytes body = be(rows.size(), 4);
  for (const auto& [count, value] : rows)
    body = concat({body, be(static_cast<std::uint64_t>(count), 4), be(static_cast<std::uint64_t>(value), 4)});
  return full_box(type, version, 0, body);
}

Bytes number_table(const std::string& type, const std::vector<std::uint32_t>& values) {
  Bytes body = be(values.size(), 4);
  for (const auto value : values) body = concat({body, be(value, 4)});
  return full_box(type, 0, 0, body);
}

// After the kind come 12 reserved bytes and one zero byte that ends an empty name, which makes the
// 13.
Bytes handler(const std::string& kind) {
  return full_box("hdlr", 0, 0, concat({be(0, 4), Bytes(kind.begin(), kind.end()), Bytes(13, 0)}));
}

// In a version 0 mvhd the timescale follows two 4-byte dates, so it starts at byte 8 of the body.
// The rest of the body stays zero, the movie duration included.
Bytes movie_header(std::uint32_t timescale) {
  Bytes body(96, 0);
  body[8] = static_cast<std::uint8_t>(timescale >> 24);
  body[9] = static_cast<std::uint8_t>(timescale >> 16);
  body[10] = static_cast<std::uint8_t>(timescale >> 8);
  body[11] = static_cast<std::uint8_t>(timescale);
  return full_box("mvhd", 0, 0, body);
}

Bytes media_header(std::uint32_t timescale, std::uint64_t duration) {
  return full_box("mdhd", 0, 0, concat({be(0, 8), be(timescale, 4), be(duration, 4), be(0, 4)}));
}

// Every piece of a one-track file; a test changes what it needs.
struct Layout {
  // Chooses the sample entry that is written and also which reader Outcome read() calls.
  bool h264 = false;
  std::uint32_t movie_timescale = 1000;
  std::uint32_t media_timescale = 90000;
  std::vector<std::array<std::int64_t, 2>> stts = {{4, 3000}};
  std::optional<std::uint64_t> media_duration;  // sum of the deltas when empty
  std::optional<std::uint32_t> stsz_count;      // sum of the stts counts when empty
  Bytes ftyp_payload = {'i', 's', 'o', 'm', 0, 0, 0, 0};
  // A nonzero value is written as the common size of all samples, with no table after it. The
  // chunk offsets and the mdat size assume 100 bytes per sample whatever is set here.
  std::uint32_t sample_size = 100;              // 0: a table of 100-byte sizes
  std::uint32_t samples_per_chunk = 2;
  Bytes edts, ctts, stss;
  std::optional<Bytes> config_box;    // avcC or av1C box
  // When set, config_box is left out of the file, and h264 no longer decides the entry type but
  // still picks the reader.
  std::optional<Bytes> stsd;          // the whole stsd box
  std::optional<Bytes> handler_box;   // the hdlr box of the track
  std::vector<Bytes> extra_stbl, extra_moov, extra_top;
  std::vector<Bytes> traks_before, traks_after;
  // Added to the offset of the last chunk only, before any reversal, so a test can push that chunk
  // past the end of the mdat or in front of it.
  std::int64_t last_chunk_adjust = 0;
  bool reverse_chunks = false;
  bool co64 = false;
  Bytes trailing;
};

std::uint32_t samples_of(const Layout& l) {
  std::uint32_t n = 0;
  for (const auto& row : l.stts) n += static_cast<std::uint32_t>(row[0]);
  return n;
}

Bytes build_trak(const Layout& l, std::uint64_t data_start) {
  // The sample count comes from stts, and the chunk table, the sizes and the default duration all
  // follow from it. A test that changes stts alone therefore still gets tables that agree, as long
  // as the count is a multiple of samples_per_chunk.
  const std::uint32_t samples = samples_of(l);
  std::uint64_t duration = 0;
  for (const auto& row : l.stts) duration += static_cast<std::uint64_t>(row[0] * row[1]);
  if (l.media_duration) duration = *l.media_duration;

  // Rounds up, so 4 samples at 2 per chunk give (4 + 1) / 2 = 2 chunks, at data_start and
  // data_start + 200. samples_per_chunk must not be zero.
  const std::uint32_t chunks = (samples + l.samples_per_chunk - 1) / l.samples_per_chunk;
  std::vector<std::uint64_t> offsets;
  for (std::uint32_t c = 0; c < chunks; ++c) offsets.push_back(data_start + std::uint64_t{c} * l.samples_per_chunk * 100);
  // A negative adjustment turns into a huge unsigned number, and the addition wraps round to the
  // smaller offset that is wanted.
  if (!offsets.empty()) offsets.back() += static_cast<std::uint64_t>(l.last_chunk_adjust);
  if (l.reverse_chunks) std::reverse(offsets.begin(), offsets.end());
  Bytes offset_body = be(offsets.size(), 4);
  for (const auto o : offsets) {
    const Bytes field = be(o, l.co64 ? 8 : 4);
    offset_body.insert(offset_body.end(), field.begin(), field.end());
  }

  // stsz_count changes only the stated number, not the table behind it, which is how a test makes
  // stsz disagree with stts.
  Bytes sizes = concat({be(l.sample_size, 4), be(l.stsz_count.value_or(samples), 4)});
  if (l.sample_size == 0)
    for (std::uint32_t i = 0; i < samples; ++i) sizes = concat({sizes, be(100, 4)});

  const Bytes config = l.config_box ? *l.config_box
                                    : (l.h264 ? box("avcC", avcc_payload()) : box("av1C", av1c_payload(false)));
  const Bytes stsd = l.stsd ? *l.stsd
                            : full_box("stsd", 0, 0, concat({be(1, 4), sample_entry(l.h264 ? "avc1" : "av01", config)}));
  // The single stsc row says that every chunk from the first on holds samples_per_chunk samples.
  // There is no row for a shorter last chunk.
  Bytes stbl_body = concat({stsd, count_value_table("stts", 0, l.stts), l.ctts, l.stss,
                            full_box("stsz", 0, 0, sizes),
                            full_box("stsc", 0, 0, concat({be(1, 4), be(1, 4), be(l.samples_per_chunk, 4), be(1, 4)})),
                            full_box(l.co64 ? "co64" : "stco", 0, 0, offset_body)});
  for (const Bytes& extra : l.extra_stbl) stbl_body = concat({stbl_body, extra});
  // Flag 1 on the url box means that the media lies in this same file, so no location string
  // follows.
  const Bytes dinf = box("dinf", full_box("dref", 0, 0, concat({be(1, 4), full_box("url ", 0, 1, {})})));
  const Bytes minf = box("minf", concat({dinf, box("stbl", stbl_body)}));
  const Bytes mdia = box("mdia", concat({media_header(l.media_timescale, duration),
                                         l.handler_box ? *l.handler_box : handler("vide"), minf}));
  return box("trak", concat({l.edts, mdia}));
}

Bytes build_file(const Layout& l) {
  const Bytes ftyp = box("ftyp", l.ftyp_payload);
  // 100 bytes more than the samples need. With the default 4 samples the mdat payload is 500
  // bytes, so the last chunk can move by up to 100 and still lie inside it.
  const std::uint64_t media_bytes = std::uint64_t{samples_of(l)} * 100 + 100;
  // The chunk offsets depend on the size of the moov that contains them. The moov is therefore
  // built once with offset 0 just to measure it and again with the real start. This works because
  // offset fields have a fixed width, so both builds have the same size.
  auto moov_with = [&](std::uint64_t data_start) {
    Bytes body = movie_header(l.movie_timescale);
    for (const Bytes& t : l.traks_before) body = concat({body, t});
    body = concat({body, build_trak(l, data_start)});
    for (const Bytes& t : l.traks_after) body = concat({body, t});
    for (const Bytes& extra : l.extra_moov) body = concat({body, extra});
    return box("moov", body);
  };
  Bytes top_extra;
  for (const Bytes& extra : l.extra_top) top_extra = concat({top_extra, extra});
  // The final 8 is the header of the mdat box. Extra top-level boxes sit between moov and mdat, so
  // their size has to be counted as well.
  const std::uint64_t data_start = ftyp.size() + moov_with(0).size() + top_extra.size() + 8;
  return concat({ftyp, moov_with(data_start), top_extra, box("mdat", Bytes(media_bytes, 0)), l.trailing});
}

class Mp4SampleTable : public ::testing::Test {
 protected:
  fs::path write(const Bytes& data, const std::string& name = "clip.mp4") {
    const fs::path path = folder_.path() / name;
    test::write_file_bytes(path, data);
    return path;
  }

  struct Outcome {
    std::optional<index::Av1Mp4Navigation> result;
    // Starts as true so that a test expecting false proves that the reader really wrote it.
    bool read_failure = true;
  };

  // Writes to clip.mp4 on each call, so a test that needs its file afterwards can open that name,
  // and it finds the layout read last.
  Outcome read(const Layout& l, std::uint64_t ordinal = 0) {
    Outcome out;
    const fs::path path = write(build_file(l));
    out.result = l.h264 ? index::read_h264_mp4_navigation(path, ordinal, &out.read_failure)
                        : index::read_av1_mp4_navigation(path, ordinal, &out.read_failure);
    return out;
  }

  // Refused means no result and no read failure: the file was readable, but its contents were not
  // accepted. Checking both parts keeps an I/O problem from passing as a refusal.
  void expect_refused(const Layout& l, const std::string& what) {
    const Outcome out = read(l);
    EXPECT_FALSE(out.result.has_value()) << what;
    EXPECT_FALSE(out.read_failure) << what;
  }

  test::ScratchFolder folder_;
};

TEST_F(Mp4SampleTable, Av1TrackGivesDecodeTimesAndAllSyncSamples) {
  Layout l;
  const Bytes file = build_file(l);
  const Outcome out = read(l);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_FALSE(out.read_failure);
  const index::Av1Mp4Navigation& nav = *out.result;
  EXPECT_EQ(nav.time_base_num, 1u);
  EXPECT_EQ(nav.time_base_den, 90000u);
  EXPECT_EQ(nav.frame_pts, (std::vector<std::int64_t>{0, 3000, 6000, 9000}));
  EXPECT_EQ(nav.sync_samples, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(nav.last_frame_duration, 3000u);
  EXPECT_FALSE(nav.h264);
  // Three box headers and the moov payload; the media data is never read.
  const std::uint64_t moov_size = file.size() - 16 - (8 + 500);
  // In moov_size, 16 is the ftyp box with its 8-byte payload and 8 + 500 is the mdat box. The ftyp
  // payload is not part of the expected count, only its header.
  EXPECT_EQ(nav.metadata_bytes_read, 8 * 3 + (moov_size - 8));
  // The H.264 reader refuses an AV1 track.
  bool failure = true;
  EXPECT_FALSE(index::read_h264_mp4_navigation(folder_.path() / "clip.mp4", 0, &failure).has_value());
  EXPECT_FALSE(failure);
}

TEST_F(Mp4SampleTable, Av1EditMustShowTheWholeMedia) {
  // Media duration 12000 at 90000 in a movie at 1000: 133.33 movie units.
  for (const auto& [segment, accepted] :
       std::vector<std::pair<std::int64_t, bool>>{{133, true}, {134, true}, {132, false}, {135, false}}) {
    Layout l;
    l.stts = {{4, 3000}};
    l.edts = elst(0, {{segment, 0}});
    // Either rounding of 133.33 is accepted, 133 or 134; one unit further out on either side is
    // refused.
    EXPECT_EQ(read(l).result.has_value(), accepted) << segment;
  }
  Layout exact;
  exact.stts = {{3, 30000}};  // 90000: exactly 1000 movie units
  // Three samples do not fill chunks of two, and the stsc row would then claim a fourth sample.
  // The duration divides evenly here, so there is no rounding to allow for and 1001 is refused.
  exact.samples_per_chunk = 1;
  exact.edts = elst(1, {{1000, 0}});
  EXPECT_TRUE(read(exact).result.has_value());
  exact.edts = elst(1, {{1001, 0}});
  EXPECT_FALSE(read(exact).result.has_value());
  Layout shifted;
  // The segment length 134 was accepted above, which leaves the media time as the only cause of
  // the refusal.
  shifted.edts = elst(0, {{134, 1}});
  expect_refused(shifted, "media time 1");
}

TEST_F(Mp4SampleTable, StillPictureAndSyncSampleRules) {
  Layout still;
  still.stts = {{1, 3000}};
  still.samples_per_chunk = 1;
  still.config_box = box("av1C", av1c_payload(true));
  const Outcome one = read(still);
  ASSERT_TRUE(one.result.has_value());
  EXPECT_EQ(one.result->frame_pts, (std::vector<std::int64_t>{0}));
  still.stts = {{2, 3000}};
  expect_refused(still, "still picture with two samples");

  Layout synced;
  // stss numbers samples from 1 while the result counts from 0, so {1, 3} becomes {0, 2}. The list
  // must start with sample 1.
  synced.stss = number_table("stss", {1, 3});
  const Outcome ok = read(synced);
  ASSERT_TRUE(ok.result.has_value());
  EXPECT_EQ(ok.result->sync_samples, (std::vector<std::uint64_t>{0, 2}));
  synced.stss = number_table("stss", {2, 3});
  expect_refused(synced, "first sync sample not 1");
}

TEST_F(Mp4SampleTable, H264CompositionTimesFollowTheEditList) {
  Layout l;
  l.h264 = true;
  l.media_timescale = 1000;
  l.stts = {{4, 1000}};
  // Decode times 0, 1000, 2000, 3000 plus offsets 1000, 3000, 0, 0 give 1000, 4000, 2000, 3000.
  // Sorted, and less the edit's media time of 1000, they become 0, 1000, 2000, 3000. With a
  // segment of 3000 the edit ends at media time 4000, exactly where the last frame starts.
  l.ctts = count_value_table("ctts", 0, {{1, 1000}, {1, 3000}, {2, 0}});
  l.edts = elst(0, {{4000, 1000}});
  const Outcome out = read(l);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_TRUE(out.result->h264);
  EXPECT_EQ(out.result->frame_pts, (std::vector<std::int64_t>{0, 1000, 2000, 3000}));
  // A shorter edit would cut the last frame.
  l.edts = elst(0, {{3000, 1000}});
  expect_refused(l, "frame outside the edit");

  // A leading empty edit of 1000 movie units at media timescale 90000 shifts by 90000.
  Layout empty;
  empty.h264 = true;
  // The second entry shows 200 movie units, 18000 media units, which is more than the 12000 the
  // samples last, so it cuts nothing and only the empty edit moves the times.
  empty.edts = elst(0, {{1000, -1}, {200, 0}});
  const Outcome shifted = read(empty);
  ASSERT_TRUE(shifted.result.has_value());
  EXPECT_EQ(shifted.result->frame_pts, (std::vector<std::int64_t>{90000, 93000, 96000, 99000}));
  // 1 movie unit is 90 units at 90000 but 44.1 at 44100.
  empty.edts = elst(1, {{1, -1}, {200, 0}});
  EXPECT_TRUE(read(empty).result.has_value());
  empty.media_timescale = 44100;
  // 4 * 1470 units at 44100 last the same 133.33 ms as before, so the second entry still covers
  // them and the fraction in the empty edit is what fails.
  empty.stts = {{4, 1470}};
  expect_refused(empty, "empty edit not whole in media units");
}

TEST_F(Mp4SampleTable, H264ConfigurationRules) {
  const std::vector<std::pair<std::string, Bytes>> refused = {
      {"3-byte lengths", box("avcC", avcc_payload(0xFE))},
      {"no PPS", box("avcC", avcc_payload(0xFF, false))},
      {"separate colour planes", box("avcC", avcc_payload(0xFF, true, true))},
      {"version 2", box("avcC", [] { Bytes p = avcc_payload(); p[0] = 2; return p; }())},
  };
  for (const auto& [what, config] : refused) {
    Layout l;
    l.h264 = true;
    l.config_box = config;
    expect_refused(l, what);
  }
  Layout avc3;
  avc3.h264 = true;
  avc3.stsd = full_box("stsd", 0, 0, concat({be(1, 4), sample_entry("avc3", box("avcC", avcc_payload()))}));
  EXPECT_TRUE(read(avc3).result.has_value());
}

TEST_F(Mp4SampleTable, Av1ConfigurationRules) {
  // Each lambda damages one byte of an accepted record, by the indices of av1c_payload. 0x08 in
  // byte 2 leaves only horizontal subsampling. 0x08 in byte 4 is the sequence header type without
  // the size flag, and 0x2A is type 5 with it, since the type is (byte >> 3) & 15.
  const std::vector<std::pair<std::string, Bytes>> refused = {
      {"record disagrees on subsampling", av1c_payload(false, 0x08)},
      {"reserved bits in byte 3", [] { Bytes p = av1c_payload(false); p[3] = 0x20; return p; }()},
      {"delay byte without its flag", [] { Bytes p = av1c_payload(false); p[3] = 0x01; return p; }()},
      {"OBU without size field", [] { Bytes p = av1c_payload(false); p[4] = 0x08; return p; }()},
      {"first OBU not a sequence header", [] { Bytes p = av1c_payload(false); p[4] = 0x2A; return p; }()},
      {"OBU longer than the record", [] { Bytes p = av1c_payload(false); p[5] += 1; return p; }()},
      {"trailing garbage bit", [] { Bytes p = av1c_payload(false); p.back() |= 1; return p; }()},
      {"record too short", bytes({0x81, 0, 0x0C, 0, 0x0A})},
  };
  for (const auto& [what, payload] : refused) {
    Layout l;
    l.config_box = box("av1C", payload);
    expect_refused(l, what);
  }
  Layout padded;
  padded.config_box = box("av1C", concat({av1c_payload(false), bytes({0x7A, 0x00})}));  // padding OBU
  EXPECT_TRUE(read(padded).result.has_value());
}

TEST_F(Mp4SampleTable, TrackSelectionByVideoOrdinal) {
  // Holds nothing but its handler, so being skipped as not video is the only way the file can
  // still be accepted.
  const Bytes sound_track = box("trak", box("mdia", handler("soun")));
  const Bytes no_handler = box("trak", box("mdia", media_header(1000, 1)));

  Layout l;
  l.traks_before = {sound_track};
  EXPECT_TRUE(read(l).result.has_value());

  l.traks_before = {no_handler};
  // Without a handler it cannot be told whether the track counts as video, so the ordinals behind
  // it are uncertain. After the wanted track the same box does no harm.
  expect_refused(l, "track without hdlr before the video track");
  l.traks_before = {};
  l.traks_after = {no_handler};
  EXPECT_TRUE(read(l).result.has_value());

  // Two well-formed video tracks: ordinal 2 is missing, which is no read failure.
  Layout two;
  // Its chunk offsets start at 0 and do not point into the mdat, so this track only takes up
  // ordinal 0; the track under test is ordinal 1.
  two.traks_before = {build_trak(Layout{}, 0)};
  const Outcome second = read(two, 1);
  EXPECT_TRUE(second.result.has_value());
  const Outcome missing = read(two, 2);
  EXPECT_FALSE(missing.result.has_value());
  EXPECT_FALSE(missing.read_failure);
}

// The last sample's own duration, from the decode-time table of any codec's
// track: what a joiner ends a camera recording's last picture with.
TEST_F(Mp4SampleTable, LastSampleKeepsItsOwnDuration) {
  Layout l;
  l.stts = {{2, 3000}, {1, 1500}, {1, 3003}};
  // The hvcC payload is a single byte, too short for a real configuration, yet the last sample is
  // still found: only the timing matters to this reader.
  l.stsd = full_box("stsd", 0, 0, concat({be(1, 4), sample_entry("hvc1", box("hvcC", bytes({1})))}));
  const fs::path path = write(build_file(l));
  bool failure = true;
  EXPECT_FALSE(index::read_av1_mp4_navigation(path, 0, &failure).has_value());  // no track it navigates
  const std::optional<index::Mp4LastSample> last = index::read_mp4_last_sample(path, 0);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->timescale, 90000u);
  EXPECT_EQ(last->samples, 4u);
  EXPECT_EQ(last->last_duration, 3003u);
  EXPECT_FALSE(index::read_mp4_last_sample(path, 1).has_value());  // no second video track
  // A last duration of zero gives no usable end time, so there is no result, although the three
  // samples before it are sound.
  Layout zero;
  zero.stts = {{3, 3000}, {1, 0}};
  EXPECT_FALSE(index::read_mp4_last_sample(write(build_file(zero), "zero.mp4"), 0).has_value());
}

// Every limit and structural rule, each in its own hand-built file.
TEST_F(Mp4SampleTable, RefusesEveryShapeOutsideTheLimits) {
  // Each change is applied to a fresh default Layout of 4 samples, 12000 units and a 500-byte mdat
  // payload, so one rule is broken at a time. For the chunk past its mdat, the last chunk moves
  // from 200 to 301 and its 200 bytes end at 501. A box size of 1 says that an 8-byte size follows
  // the type, and 5 is less than a box header.
  const std::vector<std::pair<std::string, std::function<void(Layout&)>>> cases = {
      {"trailing bytes", [](Layout& l) { l.trailing = bytes({0, 0, 0}); }},
      {"top-level box of size 5", [](Layout& l) { l.trailing = concat({be(5, 4), Bytes{'f', 'r', 'e', 'e'}}); }},
      {"box size past the end of the file",
       [](Layout& l) { l.trailing = concat({be(4096, 4), Bytes{'f', 'r', 'e', 'e'}}); }},
      {"64-bit box size past the end",
       [](Layout& l) { l.trailing = concat({be(1, 4), Bytes{'f', 'r', 'e', 'e'}, be(1u << 30, 8)}); }},
      {"moof", [](Layout& l) { l.extra_top = {box("moof", bytes({0}))}; }},
      {"mfra", [](Layout& l) { l.trailing = box("mfra", bytes({0})); }},
      {"mvex", [](Layout& l) { l.extra_moov = {box("mvex", {})}; }},
      {"second ftyp", [](Layout& l) { l.extra_top = {box("ftyp", Bytes(8, 0))}; }},
      {"second moov", [](Layout& l) { l.extra_top = {box("moov", Bytes(8, 0))}; }},
      {"ftyp of 7 bytes", [](Layout& l) { l.ftyp_payload = Bytes(7, 0); }},
      {"ftyp of 4 bytes", [](Layout& l) { l.ftyp_payload = Bytes(4, 0); }},
      {"inner box past its parent",
       [](Layout& l) { l.extra_moov = {concat({be(64, 4), Bytes{'f', 'r', 'e', 'e'}})}; }},
      {"huge sample count", [](Layout& l) { l.stsz_count = 1000001; }},
      {"sample count above the decode times", [](Layout& l) { l.stsz_count = 5; }},
      {"zero sample delta", [](Layout& l) { l.stts = {{2, 3000}, {2, 0}}; }},
      {"sample delta above 2^31-1", [](Layout& l) { l.stts = {{3, 3000}, {1, 2147483648}}; }},
      {"decode times short of the media duration", [](Layout& l) { l.media_duration = 12001; }},
      {"compact sample sizes", [](Layout& l) { l.extra_stbl = {full_box("stz2", 0, 0, Bytes(8, 0))}; }},
      {"composition offsets on AV1", [](Layout& l) { l.ctts = count_value_table("ctts", 0, {{4, 0}}); }},
      {"protected sample entry",
       [](Layout& l) {
         l.stsd = full_box("stsd", 0, 0,
                           concat({be(1, 4), sample_entry("av01", concat({box("av1C", av1c_payload(false)),
                                                                           box("sinf", {})}))}));
       }},
      {"zero width",
       [](Layout& l) {
         l.stsd = full_box("stsd", 0, 0, concat({be(1, 4), sample_entry("av01", box("av1C", av1c_payload(false)), 0)}));
       }},
      {"chunk one byte past its mdat", [](Layout& l) { l.last_chunk_adjust = 101; }},
      {"chunk offset before the media data", [](Layout& l) { l.last_chunk_adjust = -1000; }},
      {"chunks in descending order", [](Layout& l) { l.reverse_chunks = true; }},
      {"two edit lists", [](Layout& l) { l.edts = concat({elst(0, {{134, 0}}), elst(0, {{134, 0}})}); }},
      {"edit with two entries on AV1", [](Layout& l) { l.edts = elst(0, {{1, -1}, {134, 0}}); }},
      {"sync sample beyond the count", [](Layout& l) { l.stss = number_table("stss", {1, 5}); }},
      {"sync samples not increasing", [](Layout& l) { l.stss = number_table("stss", {1, 3, 3}); }},
      {"video handler missing", [](Layout& l) { l.handler_box = handler("soun"); }},
  };
  for (const auto& [what, change] : cases) {
    Layout l;
    change(l);
    expect_refused(l, what);
  }
}

TEST_F(Mp4SampleTable, OversizedMoovIsRefusedWithoutReadingIt) {
  // A sparse file whose moov claims 64 MiB + 1 byte: refused from its header.
  const Bytes head = concat({box("ftyp", Bytes(8, 0)), be(67108864 + 9, 4), Bytes{'m', 'o', 'o', 'v'}});
  const fs::path path = write(head, "big.mp4");
  // Ends the file exactly where the moov ends: the 8 header bytes already in head are taken off
  // before the whole box size is added. The box therefore does not run past the end of the file,
  // and only the size limit is left to refuse it.
  fs::resize_file(path, head.size() - 8 + 67108864 + 9);
  bool failure = true;
  EXPECT_FALSE(index::read_av1_mp4_navigation(path, 0, &failure).has_value());
  EXPECT_FALSE(failure);
}

TEST_F(Mp4SampleTable, MissingFilesAndFoldersAreReadFailures) {
  for (const fs::path& path : {folder_.path() / "missing.mp4", folder_.path()}) {
    // Starts as false here, the reverse of Outcome, because these cases expect the reader to set
    // it.
    bool failure = false;
    EXPECT_FALSE(index::read_h264_mp4_navigation(path, 0, &failure).has_value());
    EXPECT_TRUE(failure) << path;
  }
  // An empty file opens without trouble, so it is a refusal and not a read failure.
  const fs::path empty = write({}, "empty.mp4");
  bool failure = true;
  EXPECT_FALSE(index::read_av1_mp4_navigation(empty, 0, &failure).has_value());
  EXPECT_FALSE(failure);
}

// A table FFmpeg reads the same way, but whose samples do not decode: the
// stream's timeline cannot be shown to match it, so an export must stop.
TEST_F(Mp4SampleTable, UndecodableTableFailsTheExportCheck) {
  ::setenv("LOCALAPPDATA", folder_.path().c_str(), 1);
  // The sample bytes are all zero: the table itself is accepted, but there are no pictures behind
  // it.
  const fs::path path = write(build_file(Layout{}));
  EXPECT_EQ(index::validate_navigation_for_export(path, 0, index::source_identity_fingerprint),
            "The video does not match its MP4 frame timing table. Export stopped to protect your cut positions. "
            "Repair the source, reopen it and check the cuts before exporting.");
  bool failure = false;
  // A folder cannot be read as a file, and this gives the access message instead of the mismatch
  // one, so a user is not told to repair a source that is merely out of reach.
  EXPECT_EQ(index::validate_navigation_for_export(folder_.path(), 0, index::source_identity_fingerprint),
            "Could not verify the video source timeline before export. Check that the source is still accessible.");
  EXPECT_FALSE(index::read_av1_mp4_navigation(folder_.path(), 0, &failure));
  ::unsetenv("LOCALAPPDATA");
}

// ---- files written by FFmpeg, checked against ffprobe ----

std::vector<std::int64_t> probe_sorted_pts(const fs::path& path) {
  // ffprobe lists packets in decode order, while frame_pts is in presentation order, so the probed
  // values have to be sorted before the two can be compared.
  return veltrane::test::probe_sorted_video_values(path, "packet=pts");
}

TEST_F(Mp4SampleTable, MatchesFfprobeOnMuxedFiles) {
  veltrane::test::ClipOptions h264;
  h264.frames = 24;
  // B-frames make decode and presentation order differ, so the composition offsets are really put
  // to use.
  h264.b_frames = 2;
  h264.audio.resize(1);  // AAC, whose priming gives its track an edit list too
  const fs::path h264_path = folder_.path() / "h264.mp4";
  veltrane::test::make_test_clip(h264_path, h264);
  bool failure = true;
  const auto h264_nav = index::read_h264_mp4_navigation(h264_path, 0, &failure);
  ASSERT_TRUE(h264_nav.has_value());
  EXPECT_FALSE(failure);
  EXPECT_EQ(h264_nav->frame_pts, probe_sorted_pts(h264_path));
  EXPECT_EQ(h264_nav->frame_pts.size(), 24u);
  // Allows for a varying moov size while still showing that the bulk of the file was not read.
  EXPECT_LT(h264_nav->metadata_bytes_read, fs::file_size(h264_path) / 2);

  veltrane::test::ClipOptions av1;
  av1.video = veltrane::test::VideoCodec::av1;
  av1.frames = 10;
  const fs::path av1_path = folder_.path() / "av1.mp4";
  veltrane::test::make_test_clip(av1_path, av1);
  const auto av1_nav = index::read_av1_mp4_navigation(av1_path, 0, &failure);
  ASSERT_TRUE(av1_nav.has_value());
  EXPECT_FALSE(failure);
  EXPECT_EQ(av1_nav->frame_pts, probe_sorted_pts(av1_path));
}

}  // namespace
}  // namespace veltrane::media
