// Real encoder output cut short or with bytes damaged: every bitstream function
// must refuse or answer without reading past its input (the sanitizer build
// turns any such read into a failure).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "media/foundation/bitstream/h264_config.h"
#include "media/foundation/bitstream/h264_fields.h"
#include "media/foundation/bitstream/h264_reorder.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/bitstream/hevc_parameter_sets.h"
#include "media/foundation/bitstream/nal_units.h"
#include "tests/media/foundation/bitstream_test_support.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace veltrane::media {
namespace {

using test::Bytes;

// The FFmpeg free functions take the address of a pointer and set it to null, so these deleters
// pass their own copy of it.
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ParametersFree {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};

// Builds HEVC parameters that own a copy of the given bytes as extradata. The copy comes from
// FFmpeg's allocator because avcodec_parameters_free releases it. Zeroed bytes follow the data as
// the padding FFmpeg expects, and extradata_size leaves them out.
std::unique_ptr<AVCodecParameters, ParametersFree> hevc_parameters(const Bytes& extradata) {
  std::unique_ptr<AVCodecParameters, ParametersFree> parameters(avcodec_parameters_alloc());
  parameters->codec_id = AV_CODEC_ID_HEVC;
  parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + 64));
  std::memcpy(parameters->extradata, extradata.data(), extradata.size());
  parameters->extradata_size = static_cast<int>(extradata.size());
  return parameters;
}

// Hands the same bytes to each H.264 function, whatever form that function expects. Return values
// are dropped on purpose: damaged input may be accepted or refused, and what counts is that the
// call comes back without a bad read.
void exercise_h264(std::span<const std::uint8_t> data) {
  (void)bitstream::annexb_units(data);
  (void)bitstream::length_prefixed_units(data, 4);
  (void)bitstream::h264_matroska_payload(data);
  (void)bitstream::h264_config_units(data);
  (void)bitstream::h264_config_equivalent(data, data);
  (void)bitstream::h264_reorder_data(data, 2, true);
  (void)bitstream::h264_reorder_data(data, 2, false);
  // Created anew on each call, so nothing remembered from an earlier input can affect this one.
  bitstream::H264Fields fields;
  (void)fields.inspect(data);
  // This function takes units that are already split, so it runs only when the split succeeded.
  if (const auto units = bitstream::annexb_units(data)) (void)bitstream::h264_zero_recovery_point(*units);
}

// The HEVC counterpart: it reads the data as a parameter set record, as a sequence of units and as
// a packet to prepare for Matroska, using the given input and output parameters.
void exercise_hevc(std::span<const std::uint8_t> data, const AVCodecParameters& input,
                   const AVCodecParameters& output) {
  (void)bitstream::hevc_effective_parameter_sets(data);
  // Walks the data under both length sizes and parses an id from each unit found, so the id parser
  // also meets units of odd shapes.
  for (const std::uint64_t length_size : {0, 4}) {
    (void)bitstream::hevc_transport_detail::visit_units(data, length_size, [](std::span<const std::uint8_t> unit) {
      (void)bitstream::hevc_parameter_detail::parameter_id(unit);
    });
  }
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  ASSERT_EQ(av_new_packet(packet.get(), static_cast<int>(data.size())), 0);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!data.empty()) std::memcpy(packet->data, data.data(), data.size());
  packet->flags |= AV_PKT_FLAG_KEY;
  // The state starts empty for each packet, so calls do not depend on the order of the inputs.
  std::vector<std::uint8_t> state;
  bool changed = false;
  (void)bitstream::prepare_hevc_matroska_packet(*packet, input, output, state, false, changed);
}

// Damages up to four bytes of a copy of `data`.
Bytes damaged(const Bytes& data, std::mt19937& random) {
  Bytes copy = data;
  const int count = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < count; ++i) {
    // The data must not be empty, as the remainder by zero is undefined. The same place may be
    // drawn twice, so fewer bytes than the count may change.
    const std::size_t where = random() % copy.size();
    // One draw in four writes a zero, which makes runs of zeros, as in start codes, likelier than
    // uniform bytes would.
    copy[where] = static_cast<std::uint8_t>(random() % 4 == 0 ? 0 : random());
  }
  return copy;
}

TEST(BitstreamBadInput, H264StreamsAndRecordsCutShortOrDamaged) {
  test::ScratchFolder folder;
  // The aud=1 option writes the access unit delimiters that split_at_delimiters cuts at. Without
  // them the stream would stay in one piece and the check for two access units would fail.
  const Bytes stream = test::encode_elementary_stream(
      folder, "x264", 12, "-c:v libx264 -bf 2 -x264-params keyint=4:open-gop=1:aud=1:interlaced=1", "h264");
  ASSERT_FALSE(stream.empty());
  const Bytes avcc = test::configuration_record(folder, "x264", stream, "h264", "avcC");
  ASSERT_GT(avcc.size(), 10U);
  const auto access_units = test::split_at_delimiters(stream, false);
  ASSERT_GE(access_units.size(), 2U);

  // Only the full record and the one that ends right after the PPS entries are
  // whole avcC records; every other prefix is refused.
  std::size_t accepted = 0;
  for (std::size_t size = 0; size < avcc.size(); ++size) {
    const std::span prefix = std::span(avcc).first(size);
    if (bitstream::h264_config_units(prefix)) ++accepted;
    exercise_h264(prefix);
  }
  // The loop stops before the full record, so at most the one shorter valid form can have been
  // counted.
  EXPECT_LE(accepted, 1U);
  for (const Bytes& unit : access_units) {
    // Includes the empty prefix, and the whole unit when it is under 400 bytes. The cap bounds the
    // number of calls for large units.
    for (std::size_t size = 0; size <= unit.size() && size < 400; ++size) exercise_h264(std::span(unit).first(size));
  }
  // A fixed seed gives the same damage on each run for the same encoder output, so a failure can
  // be repeated.
  std::mt19937 random(6);
  for (int round = 0; round < 300; ++round) {
    exercise_h264(damaged(avcc, random));
    exercise_h264(damaged(access_units[round % access_units.size()], random));
  }
}

TEST(BitstreamBadInput, HevcStreamsAndRecordsCutShortOrDamaged) {
  test::ScratchFolder folder;
  const Bytes stream = test::encode_elementary_stream(
      folder, "x265", 8, "-c:v libx265 -x265-params keyint=4:open-gop=1:aud=1:log-level=error", "hevc");
  ASSERT_FALSE(stream.empty());
  const Bytes hvcc = test::configuration_record(folder, "x265", stream, "hevc", "hvcC");
  // An hvcC record has 23 fixed bytes before its parameter set arrays, so a longer one has array
  // data to cut into.
  ASSERT_GT(hvcc.size(), 23U);
  const auto access_units = test::split_at_delimiters(stream, true);
  ASSERT_GE(access_units.size(), 2U);
  // The input parameters carry start code data and the output parameters a whole hvcC record, and
  // both stay undamaged while the packet data varies.
  const auto annexb_input = hevc_parameters(access_units[0]);
  const auto hvcc_output = hevc_parameters(hvcc);

  for (std::size_t size = 0; size < hvcc.size(); ++size) {
    const std::span prefix = std::span(hvcc).first(size);
    // Unlike avcC above, no shortened hvcC is accepted, since the record states its counts and
    // lengths ahead of the data they cover.
    EXPECT_FALSE(bitstream::hevc_effective_parameter_sets(prefix)) << size;
    exercise_hevc(prefix, *annexb_input, *hvcc_output);
  }
  for (const Bytes& unit : access_units) {
    for (std::size_t size = 0; size <= unit.size() && size < 400; ++size) {
      exercise_hevc(std::span(unit).first(size), *annexb_input, *hvcc_output);
    }
  }
  std::mt19937 random(6);
  for (int round = 0; round < 300; ++round) {
    const Bytes record = damaged(hvcc, random);
    // The damaged record serves as both the data and the input's extradata. The temporary
    // parameters live until the call has returned, so the reference to them stays valid.
    exercise_hevc(record, *hevc_parameters(record), *hvcc_output);
    exercise_hevc(damaged(access_units[round % access_units.size()], random), *annexb_input, *hvcc_output);
  }
}

}  // namespace
}  // namespace veltrane::media
