// AAC from FFmpeg's encoder carried in transport streams, as ADTS and as
// LOAS/LATM: both framings give the same raw access units, which agree with
// FFmpeg's own aac_adtstoasc filter.

#include <gtest/gtest.h>

#include "media/foundation/payload/aac_adts.h"
#include "media/foundation/payload/aac_latm.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/payload/matroska_payload.h"
#include "tests/media/foundation/ffmpeg_clips.h"
#include "tests/media/foundation/payload_test_support.h"

extern "C" {
#include <libavcodec/bsf.h>
}

namespace veltrane::media {
namespace {

using test::Bytes;

// Holds what one run of the filter produced: a payload for each packet it gave back, and the first
// configuration it reported. Both are empty when the filter could not be set up or refused a
// packet, so check the payload count before indexing.
struct FilteredAdts {
  std::vector<Bytes> payloads;
  Bytes extradata;
};

// Sends the packets one at a time and drains the filter after each, so payloads keep the stream's
// order. A refused packet throws away everything gathered so far, which keeps a partial reference
// from being compared.
FilteredAdts filter_adts_to_asc(const test::DemuxedStream& stream) {
  FilteredAdts result;
  AVBSFContext* raw = nullptr;
  if (av_bsf_alloc(av_bsf_get_by_name("aac_adtstoasc"), &raw) < 0) return result;
  ffmpeg::BsfHandle bsf(raw);
  // The input parameters have to be in place before av_bsf_init, which reads them to set up the
  // filter.
  avcodec_parameters_copy(bsf->par_in, stream.parameters.get());
  if (av_bsf_init(bsf.get()) < 0) return result;
  for (const auto& packet : stream.packets) {
    // A successful send takes over the packet's contents, so a clone goes in and the stream's own
    // packets stay intact for later comparisons.
    test::Packet input(av_packet_clone(packet.get()));
    if (av_bsf_send_packet(bsf.get(), input.get()) < 0) return {};
    test::Packet output(av_packet_alloc());
    while (av_bsf_receive_packet(bsf.get(), output.get()) == 0) {
      std::size_t size = 0;
      const std::uint8_t* side = av_packet_get_side_data(output.get(), AV_PKT_DATA_NEW_EXTRADATA, &size);
      // The filter attaches the configuration it derived from the ADTS header as side data. The
      // first one is kept and later ones are ignored.
      if (side != nullptr && result.extradata.empty()) result.extradata.assign(side, side + size);
      result.payloads.push_back(test::packet_bytes(output.get()));
      av_packet_unref(output.get());
    }
  }
  // Used when no side data came but the filter put the configuration in its output parameters
  // instead.
  if (result.extradata.empty() && bsf->par_out->extradata_size > 0) {
    result.extradata.assign(bsf->par_out->extradata, bsf->par_out->extradata + bsf->par_out->extradata_size);
  }
  return result;
}

TEST(AacTransport, AdtsAndLatmGiveTheSameAccessUnits) {
  clips::ScratchFolder scratch;
  // At 48000 Hz, 0.3 seconds are 14400 samples, a little over 14 AAC frames of 1024 samples, well
  // above the five packets required below. Both clips start from these same arguments and differ
  // in the framing alone, which is what allows a packet by packet comparison.
  const std::vector<std::string> source{"-f", "lavfi", "-i", "sine=f=500:d=0.3:r=48000", "-ac", "2", "-c:a", "aac"};
  std::vector<std::string> adts_arguments = source, latm_arguments = source;
  adts_arguments.insert(adts_arguments.end(), {"-f", "mpegts"});
  latm_arguments.insert(latm_arguments.end(), {"-mpegts_flags", "latm", "-f", "mpegts"});
  ASSERT_TRUE(clips::make_clip(adts_arguments, scratch / "adts.ts"));
  ASSERT_TRUE(clips::make_clip(latm_arguments, scratch / "latm.ts"));

  const test::DemuxedStream adts = test::read_first_stream(scratch / "adts.ts");
  ASSERT_TRUE(adts.parameters);
  ASSERT_EQ(adts.parameters->codec_id, AV_CODEC_ID_AAC);
  // ADTS repeats the configuration in its frame headers, so the stream has none of its own. The
  // later check of apply relies on starting without extradata.
  ASSERT_EQ(adts.parameters->extradata_size, 0);
  ASSERT_EQ(adts.parameters->profile, FF_PROFILE_AAC_LOW);
  ASSERT_GT(adts.packets.size(), 5u);

  const FilteredAdts reference = filter_adts_to_asc(adts);
  // Makes indexing the reference with the packet number valid in the loop below.
  ASSERT_EQ(reference.payloads.size(), adts.packets.size());

  std::vector<Bytes> stripped;
  for (std::size_t i = 0; i < adts.packets.size(); ++i) {
    const AVPacket* packet = adts.packets[i].get();
    auto parsed = payload::parse_adts_packet(packet);
    ASSERT_TRUE(parsed);
    // Index 3 stands for 48000 Hz in the MPEG-4 frequency table, and channel configuration 2 is
    // stereo, as the encoder was told.
    EXPECT_EQ(parsed->first.sampling_frequency_index, 3);
    EXPECT_EQ(parsed->first.channel_configuration, 2);
    EXPECT_EQ(payload::matroska_normalized_payload(packet, adts.parameters.get()), parsed->second);

    // Stripping works on a clone because the original packet, header included, is still needed for
    // the timestamp check and for the LATM comparison at the end.
    test::Packet copy(av_packet_clone(packet));
    ASSERT_TRUE(payload::strip_adts_packet(copy.get(), adts.parameters.get()));
    EXPECT_EQ(test::packet_bytes(copy.get()), reference.payloads[i]) << "packet " << i;
    EXPECT_EQ(copy->pts, packet->pts);
    stripped.push_back(test::packet_bytes(copy.get()));
  }

  auto configured = test::make_parameters(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_NONE);
  avcodec_parameters_copy(configured.get(), adts.parameters.get());
  // The result is dereferenced unchecked because the loop above has already asserted that this
  // packet parses.
  const payload::AdtsConfig config = payload::parse_adts_packet(adts.packets[0].get())->first;
  ASSERT_TRUE(config.apply(configured.get()));
  EXPECT_TRUE(config.matches(configured.get()));
  EXPECT_EQ(Bytes(configured->extradata, configured->extradata + configured->extradata_size), reference.extradata);

  const test::DemuxedStream latm_stream = test::read_first_stream(scratch / "latm.ts");
  ASSERT_TRUE(latm_stream.parameters);
  ASSERT_EQ(latm_stream.parameters->codec_id, AV_CODEC_ID_AAC_LATM);
  // The loop below indexes both the stripped payloads and the ADTS packets by LATM packet number.
  ASSERT_EQ(latm_stream.packets.size(), stripped.size());
  // One parser serves the whole stream, since its configuration and rates are read after the loop
  // and its adts method is given nothing but the access unit.
  payload::LatmAac latm;
  for (std::size_t i = 0; i < latm_stream.packets.size(); ++i) {
    const Bytes frame = test::packet_bytes(latm_stream.packets[i].get());
    const Bytes payload = latm.parse(frame);
    EXPECT_EQ(payload, stripped[i]) << "packet " << i;
    // Wrapped again, the access unit is the ADTS frame FFmpeg's muxer wrote.
    EXPECT_EQ(latm.adts(payload), test::packet_bytes(adts.packets[i].get())) << "packet " << i;
  }
  EXPECT_EQ(latm.config, reference.extradata);
  EXPECT_EQ(latm.sample_rate, 48000u);
  // The stream is AAC LC without spectral band replication, so the output rate is not raised above
  // the core rate.
  EXPECT_EQ(latm.output_sample_rate, 48000u);
}

}  // namespace
}  // namespace veltrane::media
