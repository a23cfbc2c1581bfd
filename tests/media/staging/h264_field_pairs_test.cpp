/*
 * Tests the staging step that joins an H.264 first field carrying timestamps and the untimed
 * second field after it into one packet. A small bit writer builds parameter sets and single-slice
 * packets whose header fields can be varied one at a time. The table test sends packet lists
 * through stage and a final flush, and records what reaches the writer and the refusal text. Two
 * further tests look at the merged bytes and at a packet of negative size. Parameter sets are
 * seeded before any H.264 packet is staged, because the slice headers can be read only with them.
 */
#include "media/staging/h264_field_pairs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "tests/media/foundation/bitstream_test_support.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

namespace veltrane::media {
namespace {

using test::BitWriter;
using test::Bytes;

// SPS 0 with 6-bit frame_num and field coding allowed (frame_mbs_only 0), PPS 0.
Bytes parameter_sets() {
  BitWriter sps;
  // The second ue(2) block is not needed to follow the tests, but the first is:
  // log2_max_frame_num_minus4 = 2 makes frame_num 2 + 4 = 6 bits wide, and slice_packet must write
  // it with that width.
  sps.bits(77, 8).bits(0, 8).bits(30, 8).ue(0).ue(2).ue(0).ue(2).ue(4).bits(0, 1).ue(3).ue(1).bits(0, 1)
      .bits(1, 1).bits(0, 1).bits(0, 1);
  Bytes out{0, 0, 0, 1};
  const Bytes sps_unit = sps.trailing().nal({0x67});
  out.insert(out.end(), sps_unit.begin(), sps_unit.end());
  const Bytes pps = BitWriter().ue(0).ue(0).bits(0, 2).trailing().nal({0x68});
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

// The defaults describe a top field of a non-IDR reference picture, so each case names only the
// fields in which it differs.
struct Slice {
  bool field = true;
  bool bottom = false;
  std::uint32_t frame_num = 5;
  bool idr = false;
  bool reference = true;
  std::uint32_t idr_pic_id = 0;
};

// One Annex-B packet holding one slice.
Bytes slice_packet(const Slice& s) {
  // 0x20 sets nal_ref_idc to 1, and the low bits are the NAL type: 5 for an IDR slice, 1 for any
  // other. The default slice gets 0x21, a reference IDR slice 0x25.
  const std::uint8_t header = static_cast<std::uint8_t>((s.reference ? 0x20 : 0) | (s.idr ? 5 : 1));
  BitWriter w;
  w.ue(0).ue(s.idr ? 7 : 5).ue(0).bits(s.frame_num, 6).bits(s.field, 1);
  // The bottom flag exists only in field slices and idr_pic_id only in IDR slices. Writing either
  // one unconditionally would shift every bit after it.
  if (s.field) w.bits(s.bottom, 1);
  if (s.idr) w.ue(s.idr_pic_id);
  w.ue(0).bits(0x5A, 8);
  Bytes out{0, 0, 0, 1};
  const Bytes unit = w.trailing().nal({header});
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

constexpr std::int64_t kNone = AV_NOPTS_VALUE;

// Timestamps default to missing, so an entry of just stream and data is an untimed packet, as a
// second field is.
struct Input {
  int stream = 0;
  Bytes data;
  std::int64_t pts = kNone;
  std::int64_t dts = kNone;
  std::int64_t duration = 1800;
  bool corrupt = false;
};

// The size stands in for the payload: a merged packet shows up as the sum of its two field sizes.
struct Output {
  int stream;
  std::int64_t pts;
  std::int64_t duration;
  std::size_t size;
  bool operator==(const Output&) const = default;
};

// Lets GoogleTest print readable values when two lists of outputs differ.
std::ostream& operator<<(std::ostream& out, const Output& o) {
  return out << "{" << o.stream << "," << o.pts << "," << o.duration << "," << o.size << "}";
}

// Stream 0 H.264 (kept), stream 1 audio (kept), stream 2 H.264 (left out).
std::string run(const std::vector<Input>& inputs, std::vector<Output>& written) {
  staging::H264FieldPairs pairs({true, true, false}, {true, false, true});
  pairs.seed(0, parameter_sets());
  // The values are copied out during the call, since the packet belongs to the caller of the
  // writer.
  const staging::StagedPacketWriter writer = [&](AVPacket& p) {
    written.push_back({p.stream_index, p.pts, p.duration, static_cast<std::size_t>(p.size)});
  };
  try {
    for (const Input& in : inputs) {
      AVPacket* p = av_packet_alloc();
      av_new_packet(p, static_cast<int>(in.data.size()));
      if (!in.data.empty()) std::memcpy(p->data, in.data.data(), in.data.size());
      p->stream_index = in.stream;
      p->pts = in.pts;
      p->dts = in.dts;
      p->duration = in.duration;
      if (in.corrupt) p->flags |= AV_PKT_FLAG_CORRUPT;
      // The packet is a raw pointer, so it is freed here before the exception goes on to the outer
      // handler.
      try {
        pairs.stage(*p, writer);
      } catch (...) {
        av_packet_free(&p);
        throw;
      }
      // The packet is freed while its picture may still be held back, so the held picture must not
      // depend on the caller's packet.
      av_packet_free(&p);
    }
    // The last picture has no successor to push it out and is written only here.
    pairs.flush(writer);
  } catch (const std::runtime_error& e) {
    // Packets written before the refusal stay in `written`, so a case can check both.
    return e.what();
  }
  return "";
}

TEST(H264FieldPairs, MergesMatchingSecondFieldsAndRefusesEveryOtherUntimedPacket) {
  const std::string unmatched = "Video staging found an untimed packet that is not a matching H.264 field pair";
  const Bytes top = slice_packet({});
  const Bytes bottom = slice_packet({.bottom = true});
  const Bytes frame = slice_packet({.field = false});
  const std::size_t pair = top.size() + bottom.size();
  struct Case {
    const char* name;
    std::vector<Input> inputs;
    std::string refusal;
    std::vector<Output> written;
  };
  // In the first case the audio packet is written at once and overtakes frame 0, which waits for
  // the next video packet. A matching pair adds its durations, 1800 + 1800 = 3600. The value
  // 4611686018427387904 is 2^62, and twice that is 2^63, one more than a signed 64-bit duration
  // can hold. When a field is refused as a partner, the held first field is not written either.
  const Case cases[] = {
      {"progressive: each packet one step late, the last at the flush",
       {{0, frame, 0, 0, 3600}, {1, {1, 2}, 10, 10, 100}, {0, frame, 3600, 3600, 3600}},
       "",
       {{1, 10, 100, 2}, {0, 0, 3600, frame.size()}, {0, 3600, 3600, frame.size()}}},
      {"top field then untimed bottom field: one packet of both durations",
       {{0, top, 0, 0}, {0, bottom}, {0, frame, 3600, 3600, 3600}},
       "",
       {{0, 0, 3600, pair}, {0, 3600, 3600, frame.size()}}},
      {"IDR first field, non-IDR reference second field of frame 0",
       {{0, slice_packet({.frame_num = 0, .idr = true, .idr_pic_id = 3}), 0, 0},
        {0, slice_packet({.bottom = true, .frame_num = 0})}},
       "",
       {{0, 0, 3600, slice_packet({.frame_num = 0, .idr = true, .idr_pic_id = 3}).size() +
                         slice_packet({.bottom = true, .frame_num = 0}).size()}}},
      {"both IDR with equal idr_pic_id",
       {{0, slice_packet({.frame_num = 0, .idr = true, .idr_pic_id = 3}), 0, 0},
        {0, slice_packet({.bottom = true, .frame_num = 0, .idr = true, .idr_pic_id = 3})}},
       "",
       {{0, 0, 3600, 2 * slice_packet({.frame_num = 0, .idr = true, .idr_pic_id = 3}).size()}}},
      {"non-IDR first field, IDR second field",
       {{0, slice_packet({.frame_num = 0}), 0, 0}, {0, slice_packet({.bottom = true, .frame_num = 0, .idr = true})}},
       unmatched, {}},
      {"two untimed packets in a row", {{0, top, 0, 0}, {0, bottom}, {0, top}}, unmatched,
       {{0, 0, 3600, pair}}},
      {"pts without dts", {{0, frame, 0, kNone}}, unmatched, {}},
      {"dts without pts", {{0, frame, kNone, 0}}, unmatched, {}},
      {"same field parity", {{0, top, 0, 0}, {0, top}}, unmatched, {}},
      {"other frame_num", {{0, top, 0, 0}, {0, slice_packet({.bottom = true, .frame_num = 6})}}, unmatched, {}},
      {"reference flags differ", {{0, top, 0, 0}, {0, slice_packet({.bottom = true, .reference = false})}},
       unmatched, {}},
      {"IDR ids differ",
       {{0, slice_packet({.frame_num = 0, .idr = true, .idr_pic_id = 3}), 0, 0},
        {0, slice_packet({.bottom = true, .frame_num = 0, .idr = true, .idr_pic_id = 4})}},
       unmatched, {}},
      {"durations differ", {{0, top, 0, 0, 1800}, {0, bottom, kNone, kNone, 1801}}, unmatched, {}},
      {"no duration", {{0, top, 0, 0, 0}, {0, bottom, kNone, kNone, 0}}, unmatched, {}},
      {"durations that cannot add up",
       {{0, top, 0, 0, 4611686018427387904LL}, {0, bottom, kNone, kNone, 4611686018427387904LL}}, unmatched, {}},
      {"corrupt second field", {{0, top, 0, 0}, {0, bottom, kNone, kNone, 1800, true}}, unmatched, {}},
      {"a frame picture is no second field", {{0, top, 0, 0}, {0, frame}}, unmatched, {}},
      {"packets of streams left out are dropped before any check", {{2, bottom}, {2, top, 0, kNone}}, "", {}},
  };
  for (const Case& c : cases) {
    std::vector<Output> written;
    EXPECT_EQ(run(c.inputs, written), c.refusal) << c.name;
    EXPECT_EQ(written, c.written) << c.name;
  }
}

TEST(H264FieldPairs, MergedPacketKeepsTheFirstFieldsBytesThenTheSecond) {
  const Bytes top = slice_packet({});
  const Bytes bottom = slice_packet({.bottom = true});
  staging::H264FieldPairs pairs({true}, {true});
  pairs.seed(0, parameter_sets());
  Bytes merged;
  std::int64_t dts = 0;
  const staging::StagedPacketWriter writer = [&](AVPacket& p) {
    merged.assign(p.data, p.data + p.size);
    dts = p.dts;
  };
  AVPacket* first = av_packet_alloc();
  av_new_packet(first, static_cast<int>(top.size()));
  std::memcpy(first->data, top.data(), top.size());
  // Different pts and dts let the check below tell that the merged packet carries the first
  // field's dts.
  first->pts = 90;
  first->dts = 80;
  first->duration = 1800;
  pairs.stage(*first, writer);
  AVPacket* second = av_packet_alloc();
  av_new_packet(second, static_cast<int>(bottom.size()));
  std::memcpy(second->data, bottom.data(), bottom.size());
  second->duration = 1800;
  // The second field has no timestamps, as av_packet_alloc leaves them unset. The merged packet is
  // written within this call; no flush follows.
  pairs.stage(*second, writer);
  Bytes expected = top;
  expected.insert(expected.end(), bottom.begin(), bottom.end());
  EXPECT_EQ(merged, expected);
  EXPECT_EQ(dts, 80);
  // The caller's own packet is untouched by the growth of the held copy.
  EXPECT_EQ(Bytes(first->data, first->data + first->size), top);
  av_packet_free(&first);
  av_packet_free(&second);
}

TEST(H264FieldPairs, NegativeSizeIsRefused) {
  // The stream is kept but not marked as H.264, so the size check does not depend on field
  // pairing.
  staging::H264FieldPairs pairs({true}, {false});
  AVPacket* p = av_packet_alloc();
  p->size = -1;
  EXPECT_THROW(pairs.stage(*p, [](AVPacket&) {}), std::runtime_error);
  // The size is put back to 0 before the packet is freed.
  p->size = 0;
  av_packet_free(&p);
}

}  // namespace
}  // namespace veltrane::media
