// Stream objects of the probe for streams built in memory: the rules for
// values that generated files cannot easily hold.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dovi_meta.h>
}

#include "media/probe/container_probe.h"
#include "tests/support/json_document.h"

using veltrane::test::JsonValue;
using veltrane::test::parse_json_or_throw;

namespace {

// FFmpeg allocates the context with its own allocator, so the smart pointer must release it
// through avformat_free_context, which also frees the streams inside the context.
struct ContextDeleter {
  void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};

// One stream in a context of its own, freed with it.
class MemoryStream {
 public:
  // The context comes first because the stream is created inside it and stays its property;
  // `stream_` merely borrows it. A test sets whatever further fields its case needs before it asks
  // for a report.
  MemoryStream(AVMediaType type, AVCodecID codec) : context_(avformat_alloc_context()) {
    stream_ = avformat_new_stream(context_.get(), nullptr);
    stream_->codecpar->codec_type = type;
    stream_->codecpar->codec_id = codec;
  }
  AVStream& operator*() const { return *stream_; }
  AVStream* operator->() const { return stream_; }

  // Copies `size` bytes into a buffer attached to the stream, so `bytes` must hold at least that
  // many and may go out of scope afterwards. The return type must stay void, because ASSERT_NE
  // leaves with a plain return; that ends this helper, not the test calling it.
  void add_side_data(AVPacketSideDataType type, std::size_t size, const void* bytes) {
    std::uint8_t* data = av_stream_new_side_data(stream_, type, size);
    ASSERT_NE(data, nullptr);
    std::memcpy(data, bytes, size);
  }

  // The probe appends to the string it is given, so starting from an empty one yields the object
  // of this stream alone. Each call renders the stream again and picks up fields changed since the
  // last one.
  std::string text() const {
    std::string text;
    veltrane::media::probe::append_probe_stream(text, *stream_);
    return text;
  }
  JsonValue report() const { return parse_json_or_throw(text()); }

 private:
  std::unique_ptr<AVFormatContext, ContextDeleter> context_;
  AVStream* stream_ = nullptr;
};

// For AV1 a usable stream-level ratio wins, 4/3 over 1/1, and an unset 0/1 falls back to the codec
// level, 16/11. H.264 keeps its codec-level 1/1 against the same 4/3. The HEVC row shows the limit
// of that preference: with 0/0 at codec level, the stream's 64/45 is expected after all.
TEST(ProbeStreamFields, SampleAspectRatioComesFromTheStreamOnlyForAv1) {
  struct Case {
    AVCodecID codec;
    AVRational stream_level;
    AVRational codec_level;
    const char* expected;
  };
  for (const Case& test : std::vector<Case>{
           {AV_CODEC_ID_AV1, {4, 3}, {1, 1}, "4/3"},
           {AV_CODEC_ID_H264, {4, 3}, {1, 1}, "1/1"},
           {AV_CODEC_ID_AV1, {0, 1}, {16, 11}, "16/11"},
           {AV_CODEC_ID_AV1, {0, 1}, {0, 1}, "0/1"},
           {AV_CODEC_ID_HEVC, {64, 45}, {0, 0}, "64/45"},
       }) {
    MemoryStream stream(AVMEDIA_TYPE_VIDEO, test.codec);
    stream->sample_aspect_ratio = test.stream_level;
    stream->codecpar->sample_aspect_ratio = test.codec_level;
    const JsonValue report = stream.report();
    // Joining both numbers into one text compares them unreduced and shows the whole ratio when a
    // case fails.
    EXPECT_EQ(std::to_string(report["sar_num"].integer()) + "/" + std::to_string(report["sar_den"].integer()),
              test.expected)
        << avcodec_get_name(test.codec);
  }
}

// FFmpeg keeps a sample format or a pixel format in the same integer field, depending on the
// stream type. The report looks the number up among pixel formats regardless, and this test holds
// it to that.
TEST(ProbeStreamFields, FormatNumberIsNamedAsAPixelFormatForEveryStreamType) {
  MemoryStream audio(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
  audio->codecpar->format = AV_SAMPLE_FMT_FLTP;  // 8, shared with the pixel format "gray"
  EXPECT_EQ(audio.report()["pixel_format"].text, "gray");

  MemoryStream subtitle(AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP);
  // -1 is FFmpeg's "no format" value in both enumerations, so there is no name to look up.
  subtitle->codecpar->format = -1;
  EXPECT_EQ(subtitle.report()["pixel_format"].text, "");
}

// SMPTE 2084, the PQ curve, is an HDR transfer too and must still leave `hlg` false, so the flag
// cannot be read as "is HDR". The number itself is reported unchanged in each case.
TEST(ProbeStreamFields, HybridLogGammaIsTransferCharacteristic18Only) {
  for (const auto& [transfer, hlg] : std::vector<std::pair<AVColorTransferCharacteristic, bool>>{
           {AVCOL_TRC_ARIB_STD_B67, true}, {AVCOL_TRC_SMPTE2084, false}, {AVCOL_TRC_BT709, false}}) {
    MemoryStream stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC);
    stream->codecpar->color_trc = transfer;
    const JsonValue report = stream.report();
    EXPECT_EQ(report["color_transfer"].integer(), transfer);
    EXPECT_EQ(report["hlg"].boolean, hlg) << transfer;
  }
}

// Seven bytes would already reach the profile (byte 2) and the level (byte 3), yet the record
// counts as absent and both are reported as 0. Eight bytes are enough, and a ninth changes
// nothing.
TEST(ProbeStreamFields, DolbyVisionRecordIsPresentFromEightBytes) {
  // Bytes: version major, minor, profile, level, RPU, EL, BL, BL compatibility.
  const std::uint8_t record[9] = {1, 0, 5, 6, 1, 0, 1, 0, 0};
  struct Case {
    std::size_t size;
    const char* expected;
  };
  for (const Case& test : std::vector<Case>{
           {9, "\"dovi_config_present\":true,\"dovi_profile\":5,\"dovi_level\":6,"},
           {8, "\"dovi_config_present\":true,\"dovi_profile\":5,\"dovi_level\":6,"},
           {7, "\"dovi_config_present\":false,\"dovi_profile\":0,\"dovi_level\":0,"},
           {0, "\"dovi_config_present\":false,\"dovi_profile\":0,\"dovi_level\":0,"},
       }) {
    MemoryStream stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC);
    // Size 0 stands for a stream with no side data attached at all, not for an empty record.
    if (test.size > 0) stream.add_side_data(AV_PKT_DATA_DOVI_CONF, test.size, record);
    // The closing comma in the expected text keeps level 6 from matching a longer number such as
    // 60.
    EXPECT_NE(stream.text().find(test.expected), std::string::npos) << test.size;
  }
}

TEST(ProbeStreamFields, EachHdrSideDataKindSetsItsOwnFlag) {
  const std::vector<std::pair<AVPacketSideDataType, std::string>> kinds = {
      {AV_PKT_DATA_MASTERING_DISPLAY_METADATA, "mastering_display_present"},
      {AV_PKT_DATA_CONTENT_LIGHT_LEVEL, "content_light_present"},
      {AV_PKT_DATA_DYNAMIC_HDR10_PLUS, "hdr10_plus_present"}};
  // Zeroed content is enough, since the flags are expected to follow from the presence of the side
  // data and not from its values.
  const std::uint8_t bytes[64] = {};
  for (const auto& [type, key] : kinds) {
    MemoryStream stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC);
    stream.add_side_data(type, sizeof bytes, bytes);
    const JsonValue report = stream.report();
    // Checks the full row for each kind: its own flag is true and the other two are false, so two
    // swapped flags would show.
    for (const auto& [other_type, other_key] : kinds) {
      EXPECT_EQ(report[other_key].boolean, other_key == key) << key << " / " << other_key;
    }
  }
}

// Dolby E and S302M are recognised by codec ID without a tag. In PCM the origin tag decides, and
// just for 24-bit little-endian samples: the same tag on S16LE or S24BE is ignored. The expected
// text spans three neighbouring members, so it fixes their order as well.
TEST(ProbeStreamFields, BitstreamAudioCarriage) {
  struct Case {
    AVCodecID codec;
    const char* key;  // null: untagged
    const char* value;
    const char* expected;
  };
  const char* key = "VELTRANE_BITSTREAM_AUDIO_ORIGIN";
  for (const Case& test : std::vector<Case>{
           {AV_CODEC_ID_DOLBY_E, nullptr, nullptr,
            "\"dolby_e\":true,\"s302m_carrier\":false,\"bitstream_audio_transport\":\"smpte-337m/302m\""},
           {AV_CODEC_ID_S302M, nullptr, nullptr,
            "\"dolby_e\":false,\"s302m_carrier\":true,\"bitstream_audio_transport\":\"smpte-337m/302m\""},
           {AV_CODEC_ID_PCM_S24LE, key, "dolby_e",
            "\"dolby_e\":true,\"s302m_carrier\":false,\"bitstream_audio_transport\":\"lossless-matroska-bridge\""},
           {AV_CODEC_ID_PCM_S24LE, key, "s302m",
            "\"dolby_e\":false,\"s302m_carrier\":true,\"bitstream_audio_transport\":\"lossless-matroska-bridge\""},
           // The key is found whatever its case, the value only exactly.
           {AV_CODEC_ID_PCM_S24LE, "veltrane_bitstream_audio_origin", "s302m",
            "\"dolby_e\":false,\"s302m_carrier\":true,\"bitstream_audio_transport\":\"lossless-matroska-bridge\""},
           {AV_CODEC_ID_PCM_S24LE, key, "S302M",
            "\"dolby_e\":false,\"s302m_carrier\":false,\"bitstream_audio_transport\":\"\""},
           {AV_CODEC_ID_PCM_S24LE, nullptr, nullptr,
            "\"dolby_e\":false,\"s302m_carrier\":false,\"bitstream_audio_transport\":\"\""},
           {AV_CODEC_ID_PCM_S16LE, key, "s302m",
            "\"dolby_e\":false,\"s302m_carrier\":false,\"bitstream_audio_transport\":\"\""},
           {AV_CODEC_ID_PCM_S24BE, key, "dolby_e",
            "\"dolby_e\":false,\"s302m_carrier\":false,\"bitstream_audio_transport\":\"\""},
       }) {
    MemoryStream stream(AVMEDIA_TYPE_AUDIO, test.codec);
    // Flags of 0 make the dictionary copy key and value, so the literals stay untouched.
    if (test.key != nullptr) av_dict_set(&stream->metadata, test.key, test.value, 0);
    EXPECT_NE(stream.text().find(test.expected), std::string::npos)
        << avcodec_get_name(test.codec) << " " << (test.value != nullptr ? test.value : "untagged");
  }
}

TEST(ProbeStreamFields, MetadataOfAnyBytesStaysOneValidJsonLine) {
  MemoryStream stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC);
  // Holds what JSON must escape: a quote, a backslash, a control character and a line feed.
  const std::string key = "k\"\\\x01\n";
  const std::string value = "caf\xC3\xA9 \xFF\xFE\t\"end\"\xE2\x80\xA9";
  av_dict_set(&stream->metadata, key.c_str(), value.c_str(), 0);
  av_dict_set(&stream->metadata, "second", "", 0);
  const std::string text = stream.text();
  // The line feed in the key has to appear as an escape, because a raw one would split the report
  // over two lines.
  EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos);
  const auto metadata = parse_json_or_throw(text)["metadata"];
  ASSERT_EQ(metadata.items.size(), 2u);
  EXPECT_EQ(metadata[0].keys(), (std::vector<std::string>{"key", "value"}));
  // The key must survive escaping and parsing byte for byte.
  EXPECT_EQ(metadata[0]["key"].text, key);
  // Invalid UTF-8 bytes become U+FFFD, one each.
  EXPECT_EQ(metadata[0]["value"].text, "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\t\"end\"\xE2\x80\xA9");
  EXPECT_EQ(metadata[1]["key"].text, "second");
}

}  // namespace
