// Output containers, transport-stream settings, hvc1 delivery and the
// elementary-stream multiplex with its read-back audit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "core/loose_json_readers.h"
#include "media/convert/hvc1_delivery.h"
#include "media/convert/mpegts_mux_options.h"
#include "media/convert/multiplex_timing.h"
#include "media/convert/output_container.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "tests/core/forked_child.h"
#include "tests/media/foundation/hevc_test_units.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;
using namespace veltrane;
using media::OutputContainer;
namespace hevc = media::test::hevc;

namespace {

test::AudioTrack track(test::AudioCodec codec) {
  test::AudioTrack audio;
  audio.codec = codec;
  return audio;
}

std::string reason(const std::string& report) { return core::json_string(report, "reason"); }

// ---- Output containers ----

TEST(OutputContainers, ExtensionsMapToTheirContainer) {
  const std::pair<const char*, OutputContainer> cases[] = {
      {"C:\\films\\MOVIE.MKV", OutputContainer::matroska},
      {"clip.M2TS", OutputContainer::mpegts},
      {"show.DVR-MS", OutputContainer::dvr_ms},
      {"show.dvrms", OutputContainer::dvr_ms},
      {"box.REC", OutputContainer::topfield_rec},
      {"a.m4v", OutputContainer::mp4},
      {"a.vob", OutputContainer::mpeg_ps},
      {"a.mxf", OutputContainer::mxf},
      {"a.wtv", OutputContainer::wtv},
      {"archive.tar.ts", OutputContainer::mpegts},
      {"x.H265", OutputContainer::elementary},
      {"x.dolbye", OutputContainer::elementary},
      {"x.hvc", OutputContainer::unsupported},
      {"x.m2t", OutputContainer::unsupported},
      {"x.mkv2", OutputContainer::unsupported},
      {"x.mk", OutputContainer::unsupported},
      {"noextension", OutputContainer::unsupported},
      {"dotted.", OutputContainer::unsupported},
      {".mkv", OutputContainer::unsupported},
      {"dir/.mkv", OutputContainer::unsupported},
      {"folder.mkv\\file", OutputContainer::unsupported},
      {"folder.mkv/file", OutputContainer::unsupported},
      {"name.mkv.tmp", OutputContainer::unsupported},
      {"..", OutputContainer::unsupported},
  };
  for (const auto& [path, container] : cases) {
    EXPECT_EQ(media::output_container_for_path(path), container) << path;
  }
  EXPECT_EQ(media::lower_extension("dotted."), ".");
  EXPECT_EQ(media::lower_extension("a/B.TS"), ".ts");
}

TEST(OutputContainers, NamesAndMuxers) {
  EXPECT_STREQ(media::output_container_name(OutputContainer::mpeg_ps), "mpeg-ps");
  EXPECT_STREQ(media::output_container_name(OutputContainer::elementary), "elementary");
  EXPECT_STREQ(media::output_container_name(OutputContainer::unsupported), "unsupported");
  EXPECT_STREQ(media::output_container_name(static_cast<OutputContainer>(11)), "unsupported");
  EXPECT_STREQ(media::muxer_name(OutputContainer::mpeg_ps, false), "mpeg");
  EXPECT_STREQ(media::muxer_name(OutputContainer::mpeg_ps, true), "vob");
  for (const bool flag : {false, true}) {
    EXPECT_STREQ(media::muxer_name(OutputContainer::dvr_ms, flag), "asf");
    EXPECT_STREQ(media::muxer_name(OutputContainer::topfield_rec, flag), "mpegts");
    EXPECT_EQ(media::muxer_name(OutputContainer::elementary, flag), nullptr);
    EXPECT_EQ(media::muxer_name(OutputContainer::unsupported, flag), nullptr);
  }
  EXPECT_EQ(media::unsupported_report("a \"b\"\n"),
            "{\"schema\":\"container-remux-v1\",\"status\":\"FAILED\",\"reason\":\"a \\\"b\\\"\\n\"}");
}

bool needs_mpeg2(const fs::path& path) {
  media::ffmpeg::FormatInputHandle input;
  if (media::ffmpeg::open_local_input(input, path) < 0 || avformat_find_stream_info(input.get(), nullptr) < 0) {
    throw std::runtime_error("cannot open " + path.string());
  }
  return media::requires_mpeg2_program_stream(input.get());
}

TEST(OutputContainers, Mpeg2ProgramStreamRuleOnGeneratedFiles) {
  test::ScratchFolder folder;
  struct Case {
    const char* name;
    test::VideoCodec video;
    std::vector<test::AudioTrack> audio;
    std::string timecode;
    bool expected;
  };
  const Case cases[] = {
      {"mpeg1.mpg", test::VideoCodec::mpeg1, {track(test::AudioCodec::mp2)}, "", false},
      {"ac3.mkv", test::VideoCodec::mpeg1, {track(test::AudioCodec::ac3)}, "", true},
      {"mpeg2.mkv", test::VideoCodec::mpeg2, {track(test::AudioCodec::mp2)}, "", true},
      // The timecode track is a data stream, which the rule does not look at.
      {"timecode.mov", test::VideoCodec::mpeg1, {track(test::AudioCodec::mp2)}, "00:00:10:00", false},
  };
  for (const Case& c : cases) {
    test::ClipOptions options;
    options.video = c.video;
    options.frames = 6;
    options.audio = c.audio;
    options.timecode = c.timecode;
    test::make_test_clip(folder / c.name, options);
    EXPECT_EQ(needs_mpeg2(folder / c.name), c.expected) << c.name;
  }
}

// ---- Transport-stream settings ----

TEST(TransportStreamSettings, OptionListsInOrder) {
  using List = media::MuxOptionList;
  const List identity = {{"mpegts_transport_stream_id", "1"}, {"mpegts_original_network_id", "65281"},
                         {"mpegts_service_id", "1"},          {"mpegts_pmt_start_pid", "4096"},
                         {"mpegts_start_pid", "256"}};
  const auto with = [&](const char* m2ts, List tail) {
    List list = identity;
    list.emplace_back("mpegts_m2ts_mode", m2ts);
    list.insert(list.end(), tail.begin(), tail.end());
    return list;
  };
  struct Case {
    const char* path;
    std::function<void(media::MpegTsMuxOptions&)> change;
    List expected;
  };
  const List periods = {{"pat_period", "0.1"}, {"sdt_period", "0.5"}};
  const Case cases[] = {
      {"a.ts", [](auto&) {}, with("0", {{"pat_period", "0.1"}, {"sdt_period", "0.5"}, {"mpegts_flags", "resend_headers"}})},
      {"a.M2TS", [](auto&) {}, with("1", {{"pat_period", "0.1"}, {"sdt_period", "0.5"}, {"mpegts_flags", "resend_headers"}})},
      {"a.ts", [](auto& o) { o.m2ts_mode = true; }, with("1", {{"pat_period", "0.1"}, {"sdt_period", "0.5"}, {"mpegts_flags", "resend_headers"}})},
      {"a.rec", [](auto& o) { o.mux_rate = -5; o.resend_headers = false; }, with("0", periods)},
      {"a.ts",
       [](auto& o) {
         o.mux_rate = 15000000;
         o.pcr_period_ms = 0;
         o.pat_period = 0.05;
         o.sdt_period = -1;
         o.system_b = true;
         o.emit_nit = true;
         o.resend_headers = false;
         o.transport_stream_id = -3;
       },
       [&] {
         List list = with("0", {{"muxrate", "15000000"}, {"pcr_period", "0"}, {"pat_period", "0.05"},
                                {"mpegts_flags", "system_b+nit"}});
         list[0].second = "-3";
         return list;
       }()},
      {"a.ts",
       [](auto& o) {
         o.pcr_period_ms = 40;
         o.pat_period = 0;
         o.sdt_period = std::nan("");
         o.system_b = true;
         o.emit_nit = true;
       },
       with("0", {{"pcr_period", "40"}, {"mpegts_flags", "resend_headers+system_b+nit"}})},
      {"a.ts", [](auto& o) { o.pat_period = 1234567.0; }, with("0", {{"pat_period", "1.23457e+06"}, {"sdt_period", "0.5"}, {"mpegts_flags", "resend_headers"}})},
  };
  for (const Case& c : cases) {
    media::MpegTsMuxOptions options;
    c.change(options);
    EXPECT_EQ(media::transport_stream_mux_options(c.path, options), c.expected) << c.path;
  }
  const List first_six = media::transport_stream_identity_options("x.m2ts", {});
  EXPECT_EQ(first_six, with("1", {}));
}

TEST(TransportStreamSettings, MetadataReplacesServiceNames) {
  AVFormatContext* context = avformat_alloc_context();
  ASSERT_NE(context, nullptr);
  av_dict_set(&context->metadata, "service_name", "old", 0);
  media::MpegTsMuxOptions options;
  options.service_name = "";
  options.service_provider = "Provider";
  EXPECT_EQ(media::apply_transport_stream_metadata(context, options), 0);
  const AVDictionaryEntry* name = av_dict_get(context->metadata, "service_name", nullptr, 0);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name->value, "");
  EXPECT_STREQ(av_dict_get(context->metadata, "service_provider", nullptr, 0)->value, "Provider");
  avformat_free_context(context);
}

// ---- hvc1 delivery pieces ----

TEST(Hvc1Delivery, Mpeg4HeaderPresence) {
  const std::vector<std::uint8_t> config = {0, 0, 1, 0x20, 0};
  const std::vector<std::uint8_t> picture_first = {0, 0, 1, 0xB6, 0, 0, 1, 0x20, 0};
  const std::vector<std::uint8_t> bare = {0, 0, 1, 0x20};
  const auto a = media::mpeg4_header_presence(config.data(), config.size());
  const auto b = media::mpeg4_header_presence(picture_first.data(), picture_first.size());
  const auto c = media::mpeg4_header_presence(bare.data(), bare.size());
  EXPECT_TRUE(a.configuration && !a.picture);
  EXPECT_TRUE(!b.configuration && b.picture);
  EXPECT_TRUE(!c.configuration && !c.picture);
}

struct StreamHolder {
  AVFormatContext* context = avformat_alloc_context();
  AVStream* stream = avformat_new_stream(context, nullptr);
  ~StreamHolder() { avformat_free_context(context); }
};

void set_dovi(AVStream* stream, int profile, int level, int compression) {
  auto* record = reinterpret_cast<AVDOVIDecoderConfigurationRecord*>(
      av_stream_new_side_data(stream, AV_PKT_DATA_DOVI_CONF, sizeof(AVDOVIDecoderConfigurationRecord)));
  ASSERT_NE(record, nullptr);
  *record = {};
  record->dv_version_major = 1;
  record->dv_profile = static_cast<std::uint8_t>(profile);
  record->dv_level = static_cast<std::uint8_t>(level);
  record->rpu_present_flag = 1;
  record->bl_present_flag = 1;
  record->dv_bl_signal_compatibility_id = static_cast<std::uint8_t>(compression);
}

TEST(Hvc1Delivery, DolbyVisionRecordComparison) {
  StreamHolder plain;
  EXPECT_TRUE(media::dovi_configuration_matches(std::nullopt, plain.stream));
  EXPECT_FALSE(media::dovi_configuration(plain.stream).has_value());
  StreamHolder expected_stream;
  set_dovi(expected_stream.stream, 8, 5, 1);
  const auto expected = media::dovi_configuration(expected_stream.stream);
  ASSERT_TRUE(expected.has_value());
  EXPECT_FALSE(media::dovi_configuration_matches(expected, plain.stream));
  StreamHolder level6;
  set_dovi(level6.stream, 8, 6, 1);
  EXPECT_FALSE(media::dovi_configuration_matches(expected, level6.stream));
  StreamHolder other_compatibility;
  set_dovi(other_compatibility.stream, 8, 5, 4);
  EXPECT_FALSE(media::dovi_configuration_matches(expected, other_compatibility.stream));
  StreamHolder same;
  set_dovi(same.stream, 8, 5, 1);
  EXPECT_TRUE(media::dovi_configuration_matches(expected, same.stream));
}

TEST(Hvc1Delivery, ConfigurationValidity) {
  EXPECT_TRUE(media::valid_hevc_configuration(hevc::hvcc({hevc::vps(0), hevc::sps(0, 1), hevc::pps(0, 1)})));
  EXPECT_FALSE(media::valid_hevc_configuration(
      hevc::hvcc_raw({{32, {hevc::vps(0)}}, {33, {hevc::sps(0, 1)}}, {34, {hevc::pps(0, 1), hevc::pps(0, 2)}}})));
  EXPECT_TRUE(media::valid_hevc_configuration(
      hevc::hvcc_raw({{32, {hevc::vps(0)}}, {33, {hevc::sps(0, 1)}}, {34, {hevc::pps(0, 1), hevc::pps(0, 1)}}})));
  EXPECT_FALSE(media::valid_hevc_configuration(std::vector<std::uint8_t>{1, 2, 3}));
}

// A PPS of layer `layer`, so that many sets can have distinct identities.
test::Bytes layered_pps(unsigned id, unsigned layer, std::size_t filler = 0) {
  media::test::BitWriter writer;
  writer.ue(id).ue(0);
  for (std::size_t i = 0; i < filler; ++i) writer.bits(0x5A, 8);
  return writer.bits(1, 8).trailing().nal(
      {static_cast<std::uint8_t>((34 << 1) | (layer >> 5)), static_cast<std::uint8_t>(((layer & 31) << 3) | 1)});
}

struct RefreshFixture {
  StreamHolder input;
  media::ffmpeg::BsfHandle filter;
  explicit RefreshFixture(const test::Bytes& extradata) {
    AVCodecParameters* parameters = input.stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = AV_CODEC_ID_HEVC;
    parameters->width = 64;
    parameters->height = 64;
    parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + 64));
    std::memcpy(parameters->extradata, extradata.data(), extradata.size());
    parameters->extradata_size = static_cast<int>(extradata.size());
    input.stream->time_base = {1, 25};
    if (media::create_hvc1_delivery_filter(parameters, input.stream->time_base, &filter) != 0) {
      throw std::runtime_error("delivery filter");
    }
  }
  int refresh(const test::Bytes& payload) {
    media::ffmpeg::PacketHandle packet(av_packet_alloc());
    if (av_new_packet(packet.get(), static_cast<int>(payload.size())) < 0) throw std::runtime_error("packet");
    std::memcpy(packet->data, payload.data(), payload.size());
    return media::refresh_hvc1_delivery_filter(input.stream, packet.get(), &filter);
  }
};

TEST(Hvc1Delivery, RefreshRefusesMalformedAndOversizedConfigurations) {
  const test::Bytes record = hevc::hvcc({hevc::vps(0), hevc::sps(0, 1), hevc::pps(0, 1)});
  const test::Bytes slice = {0x26, 0x01, 0xAF, 0x10};
  std::vector<test::Bytes> many;
  for (unsigned layer = 1; layer <= 5; ++layer) {
    for (unsigned id = 0; id < 60; ++id) many.push_back(layered_pps(id, layer));
  }
  test::Bytes many_prefixed;
  for (const test::Bytes& unit : many) {
    const test::Bytes one = hevc::prefixed({unit}, 4);
    many_prefixed.insert(many_prefixed.end(), one.begin(), one.end());
  }
  test::Bytes cut = hevc::prefixed({slice}, 4);
  cut.insert(cut.end(), {0, 0});
  struct Case {
    const char* name;
    test::Bytes payload;
    int expected;
  };
  const Case cases[] = {
      {"slice only", hevc::prefixed({slice}, 4), 0},
      {"same sets in band", hevc::prefixed({hevc::vps(0), hevc::sps(0, 1), hevc::pps(0, 1), slice}, 4), 0},
      {"changed PPS", hevc::prefixed({hevc::pps(0, 2), slice}, 4), 0},
      {"length field cut short", cut, AVERROR_INVALIDDATA},
      {"more than 255 units", many_prefixed, AVERROR_INVALIDDATA},
      {"unit over 65535 bytes", hevc::prefixed({layered_pps(1, 0, 70000), slice}, 4), AVERROR_INVALIDDATA},
  };
  for (const Case& c : cases) {
    RefreshFixture fixture(record);
    const AVBSFContext* before = fixture.filter.get();
    EXPECT_EQ(fixture.refresh(c.payload), c.expected) << c.name;
    // Only a real change rebuilds; a failure keeps the filter in place.
    const bool rebuilt = fixture.filter.get() != before;
    EXPECT_EQ(rebuilt, std::string_view(c.name) == "changed PPS") << c.name;
  }
}

TEST(Hvc1Delivery, RefreshLeavesAnnexBInputAlone) {
  RefreshFixture fixture(hevc::annexb({hevc::vps(0), hevc::sps(0, 1), hevc::pps(0, 1)}));
  const AVBSFContext* before = fixture.filter.get();
  EXPECT_EQ(fixture.refresh(hevc::annexb({hevc::pps(0, 2), {0x26, 0x01, 0xAF}})), 0);
  EXPECT_EQ(fixture.filter.get(), before);
}

// ---- The read-next step's timing ----

TEST(MultiplexTiming, FallbackDurations) {
  struct Case {
    AVMediaType type;
    AVCodecID codec;
    int sample_rate;
    AVRational rate;
    AVRational time_base;
    std::int64_t expected;
  };
  const Case cases[] = {
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, 48000, {0, 1}, {1, 48000}, 1024},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP2, 48000, {0, 1}, {1, 48000}, 1152},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP3, 44100, {0, 1}, {1, 44100}, 1152},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AC3, 48000, {0, 1}, {1, 48000}, 1536},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_EAC3, 48000, {0, 1}, {1, 90000}, 2880},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, 0, {0, 1}, {1, 90000}, 1},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 0, {25, 1}, {1, 90000}, 3600},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 0, {30000, 1001}, {1, 1000}, 33},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 0, {25, 1}, {1, 1}, 1},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 0, {0, 1}, {1, 90000}, 1},
      {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, 0, {0, 1}, {1, 1000}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media::fallback_packet_duration(c.type, c.codec, c.sample_rate, c.rate, c.time_base), c.expected)
        << avcodec_get_name(c.codec) << " " << c.time_base.den;
  }
}

TEST(MultiplexTiming, MissingTimestampsFollowTheirPredecessor) {
  constexpr std::int64_t none = AV_NOPTS_VALUE;
  struct Case {
    media::PacketTiming in;
    std::int64_t expected_before;
    media::PacketTiming out;
    std::int64_t expected_after;
    bool placed;
  };
  const Case cases[] = {
      {{none, none, 0}, 2048, {2048, 2048, 1024}, 3072, true},
      {{100, none, 10}, 0, {100, 100, 10}, 110, true},
      {{none, 90, 10}, 0, {90, 90, 10}, 100, true},
      // A packet behind the expected time leaves it where it was.
      {{50, 40, 10}, 500, {50, 40, 10}, 500, true},
      {{INT64_MAX - 5, INT64_MAX - 5, 0}, 0, {INT64_MAX - 5, INT64_MAX - 5, 0}, 0, false},
  };
  for (const Case& c : cases) {
    media::PacketTiming timing = c.in;
    std::int64_t expected = c.expected_before;
    EXPECT_EQ(media::place_read_packet(timing, 1024, expected), c.placed);
    EXPECT_EQ(timing.pts, c.out.pts);
    EXPECT_EQ(timing.dts, c.out.dts);
    EXPECT_EQ(timing.duration, c.out.duration);
    EXPECT_EQ(expected, c.expected_after);
  }
}

}  // namespace
