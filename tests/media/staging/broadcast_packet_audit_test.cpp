/*
 * Checks an audit that folds packets into running hashes of payload and timing, and a comparison
 * that lets two audits differ by one constant clock shift. Hand-made packets first pin down the
 * exact bytes that enter the hashes, the inputs that clear the valid flag and the outcomes of a
 * comparison. A round trip through FFmpeg's transport stream muxer then writes the same teletext
 * packets with and without a moved clock and reads them back into audits. The shift is passed in
 * and out: a matching comparison can fill an empty one, and later comparisons must then agree with
 * it.
 */
#include "media/staging/broadcast_packet_audit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "cli/fixture_output.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/index/fnv_hash.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

ffmpeg::PacketHandle packet(const Bytes& bytes, std::int64_t pts, std::int64_t dts) {
  ffmpeg::PacketHandle p(av_packet_alloc());
  // An empty payload gets no buffer at all, so data stays null and size stays 0.
  if (!bytes.empty()) {
    av_new_packet(p.get(), static_cast<int>(bytes.size()));
    std::memcpy(p->data, bytes.data(), bytes.size());
  }
  p->pts = pts;
  p->dts = dts;
  return p;
}

// The audit of packets with these pts (dts equal) and payloads, at `time_base`.
staging::BroadcastPacketAudit audit_of(const std::vector<std::int64_t>& pts, AVRational time_base = {1, 90000},
                                       std::uint8_t fill = 7) {
  staging::BroadcastPacketAudit audit;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    // Payload sizes run 3, 4, 5 and so on, so the packets of one audit differ in size as well as
    // in time. The temporary handle lives until the end of the statement, which keeps the raw
    // pointer valid during add.
    audit.add(packet(Bytes(3 + i, fill), pts[i], pts[i]).get(), time_base);
  }
  return audit;
}

TEST(BroadcastPacketAudit, FoldsSizePayloadAndTimingInto64BitHashes) {
  // Size 0 without data is auditable and still hashes its eight size bytes.
  staging::BroadcastPacketAudit empty;
  empty.add(packet({}, AV_NOPTS_VALUE, AV_NOPTS_VALUE).get(), {1, 90000});
  EXPECT_TRUE(empty.valid);
  EXPECT_EQ(empty.packets, 1u);
  EXPECT_EQ(empty.bytes, 0u);
  const std::uint8_t zero_size[8] = {};
  EXPECT_EQ(empty.payload_hash, index::fnv1a64(index::fnv1a64_basis, zero_size, 8));
  // Neither timestamp: no origin, and two "absent" bytes in the timing hash.
  EXPECT_FALSE(empty.origin.has_value());
  const std::uint8_t absent[2] = {0, 0};
  EXPECT_EQ(empty.timing_hash, index::fnv1a64(index::fnv1a64_basis, absent, 2));

  // One packet: the size least significant byte first, then the payload; pts
  // and dts present at distance 0 and 1 tick from the origin.
  staging::BroadcastPacketAudit one;
  one.add(packet({0xAB}, 900, 899).get(), {1, 90000});
  const std::uint8_t payload[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0xAB};
  EXPECT_EQ(one.payload_hash, index::fnv1a64(index::fnv1a64_basis, payload, 9));
  // Each timestamp is a presence byte of 1 and then its distance from the origin in eight bytes:
  // pts 900 - 900 is 0, and dts 899 - 900 is -1, in two's complement eight 0xFF bytes.
  const std::uint8_t timing[18] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(one.timing_hash, index::fnv1a64(index::fnv1a64_basis, timing, 18));
  EXPECT_EQ(one.origin, 900);
}

TEST(BroadcastPacketAudit, InvalidInputsClearValidForGood) {
  // A good packet follows the step, so a case passes only if later valid input does not restore
  // the flag.
  const auto invalid_after = [](const std::function<void(staging::BroadcastPacketAudit&)>& step) {
    staging::BroadcastPacketAudit audit;
    step(audit);
    audit.add(packet({1}, 0, 0).get(), {1, 90000});
    return !audit.valid;
  };
  EXPECT_TRUE(invalid_after([](auto& a) { a.add(nullptr, {1, 90000}); }));
  EXPECT_TRUE(invalid_after([](auto& a) { a.add(packet({1}, 0, 0).get(), {0, 1}); }));
  EXPECT_TRUE(invalid_after([](auto& a) { a.add(packet({1}, 0, 0).get(), {1, 0}); }));
  EXPECT_TRUE(invalid_after([](auto& a) {
    auto p = packet({}, 0, 0);
    p->size = 4;  // a size without data
    a.add(p.get(), {1, 90000});
    p->size = 0;
  }));
  EXPECT_TRUE(invalid_after([](auto& a) {
    // Two more bytes on top of the maximum minus 1 would wrap the byte total to 0.
    a.bytes = std::numeric_limits<std::uint64_t>::max() - 1;
    a.add(packet({1, 2}, 0, 0).get(), {1, 90000});
  }));
  EXPECT_TRUE(invalid_after([](auto& a) {
    // The packet counter is already full, so one more packet would wrap it to 0.
    a.packets = std::numeric_limits<std::uint64_t>::max();
    a.add(packet({1}, 0, 0).get(), {1, 90000});
  }));
  // A pts that overflows at 90 kHz is not auditable.
  EXPECT_TRUE(invalid_after([](auto& a) { a.add(packet({1}, std::numeric_limits<std::int64_t>::max(), 0).get(), {1, 1}); }));
  // With no step the audit stays valid, so the helper's own packet is not what clears the flag in
  // the cases above.
  EXPECT_FALSE(invalid_after([](auto&) {}));
}

TEST(BroadcastPacketAudit, ComparesUnderOneClockShift) {
  struct Case {
    const char* name;
    staging::BroadcastPacketAudit expected;
    staging::BroadcastPacketAudit actual;
    std::optional<std::uint64_t> shift;  // seeded by the caller
    bool same;
    // After a refused comparison this equals the incoming shift, because a failure must not write
    // to it.
    std::optional<std::uint64_t> shift_after;
  };
  staging::BroadcastPacketAudit invalid = audit_of({0, 3600});
  invalid.add(nullptr, {1, 90000});
  // The shift is the actual origin less the expected one: 63100 - 100 = 63000, and the other way
  // round it wraps to 2^64 - 63000. With one late packet the origins still fit 63000, but the
  // second distance is 3601 instead of 3600, so the audits differ. In the rounding case 1000004 us
  // is 90000.36 ticks, which rounds to 90000.
  const Case cases[] = {
      {"moved stream sets the shift", audit_of({100, 3700}), audit_of({63100, 66700}), {}, true, 63000},
      {"moved back: two's complement", audit_of({63100, 66700}), audit_of({100, 3700}), {}, true,
       static_cast<std::uint64_t>(-63000)},
      {"seeded shift agrees", audit_of({100, 3700}), audit_of({63100, 66700}), 63000, true, 63000},
      {"seeded shift differs", audit_of({100, 3700}), audit_of({63101, 66701}), 63000, false, 63000},
      {"one packet a tick late", audit_of({100, 3700}), audit_of({63100, 66701}), {}, false, std::nullopt},
      {"other payload", audit_of({100}), audit_of({100}, {1, 90000}, 8), {}, false, std::nullopt},
      {"no origins leave the shift", audit_of({AV_NOPTS_VALUE}), audit_of({AV_NOPTS_VALUE}), 5, true, 5},
      {"one origin missing", audit_of({AV_NOPTS_VALUE}), audit_of({0}), {}, false, std::nullopt},
      // 1 000 000 and 1 000 004 us are both 90 000 ticks.
      {"equal after rounding to 90 kHz", audit_of({1000000}, {1, 1000000}), audit_of({1000004}, {1, 1000000}), {},
       true, 0},
      {"invalid never equals itself", invalid, invalid, {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::uint64_t> shift = c.shift;
    EXPECT_EQ(staging::compare_broadcast_audits(c.expected, c.actual, shift), c.same) << c.name;
    EXPECT_EQ(shift, c.shift_after) << c.name;
  }

  // Two streams of one file must agree on the one shift.
  std::optional<std::uint64_t> shift;
  // This sets the shift to 900 - 0 = 900. The next pair agrees with 950 - 50 = 900, and the last
  // is refused because 951 - 50 = 901.
  EXPECT_TRUE(staging::compare_broadcast_audits(audit_of({0, 3600}), audit_of({900, 4500}), shift));
  EXPECT_TRUE(staging::compare_broadcast_audits(audit_of({50}), audit_of({950}), shift));
  EXPECT_FALSE(staging::compare_broadcast_audits(audit_of({50}), audit_of({951}), shift));
}

// DVB teletext PES payloads: data identifier 0x10, then one EBU data unit.
Bytes teletext_payload(int index) {
  // 0x2C is 44, the number of bytes the loop appends, so the two must change together. The fill
  // depends on index, which gives the twelve packets different payloads.
  Bytes bytes{0x10, 0x02, 0x2C};
  for (int i = 0; i < 44; ++i) bytes.push_back(static_cast<std::uint8_t>(index * 13 + i));
  return bytes;
}

// A transport stream of one teletext stream; `late` moves that packet by one tick.
void write_teletext(const std::filesystem::path& path, bool copyts, int late) {
  cli::FixtureOutput output;
  // A failed ASSERT returns from this helper only; the calling test runs on and fails later at its
  // own checks.
  ASSERT_GE(avformat_alloc_output_context2(&output.context, nullptr, "mpegts", nullptr), 0);
  AVStream* stream = avformat_new_stream(output.context, nullptr);
  stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  stream->codecpar->codec_id = AV_CODEC_ID_DVB_TELETEXT;
  stream->time_base = {1, 90000};
  output.context->max_delay = 700000;  // the mux delay the ffmpeg tool sets, which moves an uncopied clock
  ASSERT_TRUE(output.open_file(path));
  AVDictionary* options = nullptr;
  if (copyts) av_dict_set(&options, "mpegts_copyts", "1", 0);
  ASSERT_GE(avformat_write_header(output.context, &options), 0);
  av_dict_free(&options);
  for (int i = 0; i < 12; ++i) {
    // Packets are 3600 ticks (40 ms) apart from 900000 on. With late = 5 the sixth packet gets
    // 918001 instead of 918000; -1 matches no index and moves nothing.
    const std::int64_t pts = 900000 + i * 3600 + (i == late ? 1 : 0);
    // Writing the header may replace the stream's time base, so the timestamps are converted to
    // whatever it is now.
    auto p = packet(teletext_payload(i), av_rescale_q(pts, {1, 90000}, stream->time_base),
                    av_rescale_q(pts, {1, 90000}, stream->time_base));
    // The muxer takes over the packet's reference, and the handle then frees only the blank
    // packet.
    ASSERT_GE(av_interleaved_write_frame(output.context, p.get()), 0);
  }
  ASSERT_GE(av_write_trailer(output.context), 0);
}

staging::BroadcastPacketAudit read_audit(const std::filesystem::path& path) {
  staging::BroadcastPacketAudit audit;
  ffmpeg::FormatInputHandle input;
  // The demuxer would otherwise give teletext the clock of the programme's PCR.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "fix_teletext_pts", "0", 0);
  const int opened = ffmpeg::open_local_input(input, path, {.options = &options});
  av_dict_free(&options);
  // A file that cannot be read yields an invalid audit, which compares equal to nothing, rather
  // than an empty valid one.
  if (opened < 0 || avformat_find_stream_info(input.get(), nullptr) < 0) {
    audit.valid = false;
    return audit;
  }
  ffmpeg::PacketHandle p(av_packet_alloc());
  // End of file and a read error end the loop alike, so the test also checks the packet count.
  while (av_read_frame(input.get(), p.get()) >= 0) {
    audit.add(p.get(), input->streams[p->stream_index]->time_base);
    av_packet_unref(p.get());
  }
  return audit;
}

TEST(BroadcastPacketAudit, TeletextThroughTheTransportStreamMuxerComparesUnderItsOffset) {
  test::ScratchFolder folder;
  write_teletext(folder / "copyts.ts", true, -1);
  write_teletext(folder / "offset.ts", false, -1);
  write_teletext(folder / "late.ts", false, 5);
  const staging::BroadcastPacketAudit kept = read_audit(folder / "copyts.ts");
  const staging::BroadcastPacketAudit offset = read_audit(folder / "offset.ts");
  ASSERT_TRUE(kept.valid);
  EXPECT_EQ(kept.packets, 12u);
  EXPECT_EQ(kept.origin, 900000);
  ASSERT_TRUE(offset.origin.has_value());
  EXPECT_NE(*offset.origin, 900000);  // the muxer's own delay moved the stream

  std::optional<std::uint64_t> shift;
  EXPECT_TRUE(staging::compare_broadcast_audits(kept, offset, shift));
  EXPECT_EQ(shift, static_cast<std::uint64_t>(*offset.origin - 900000));
  // An empty shift makes this refusal come from the late packet alone: the first packet is not
  // moved, so the origins would still give a usable shift.
  std::optional<std::uint64_t> fresh;
  EXPECT_FALSE(staging::compare_broadcast_audits(kept, read_audit(folder / "late.ts"), fresh));
}

}  // namespace
}  // namespace veltrane::media
