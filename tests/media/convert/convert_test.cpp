// Output containers, transport-stream settings, hvc1 delivery, the
// elementary-stream multiplex with its read-back audit, and title cards.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/loose_json_readers.h"
#include "media/convert/elementary_multiplex.h"
#include "media/convert/hvc1_delivery.h"
#include "media/convert/mpegts_mux_options.h"
#include "media/convert/multiplex_timing.h"
#include "media/convert/output_container.h"
#include "media/convert/parameter_set_change.h"
#include "media/convert/title_card.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "tests/core/forked_child.h"
#include "tests/media/foundation/hevc_test_units.h"
#include "tests/support/media_copy.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"
#include "tests/support/test_process.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;
using namespace veltrane;
using media::convert::OutputContainer;
namespace hevc = media::test::hevc;

namespace {

// The other track fields keep their defaults, so the sources in the tables below differ by codec
// alone.
test::AudioTrack track(test::AudioCodec codec) {
  test::AudioTrack audio;
  audio.codec = codec;
  return audio;
}

std::string reason(const std::string& report) { return core::json_string(report, "reason"); }

// ---- Output containers ----

TEST(OutputContainers, ExtensionsMapToTheirContainer) {
  // The extension starts at the last dot of the last path component, and both slash kinds end a
  // component, so "folder.mkv\file" has none. Letter case is ignored, but the whole extension must
  // match: neither ".mk" nor ".mkv2" counts as ".mkv". A name that is only a dot and letters, such
  // as ".mkv", has no extension.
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
    EXPECT_EQ(media::convert::output_container_for_path(path), container) << path;
  }
  // The returned extension keeps its dot, which is why a name ending in a dot gives "." and why
  // later tests compare with ".ts" and ".mp4".
  EXPECT_EQ(media::convert::lower_extension("dotted."), ".");
  EXPECT_EQ(media::convert::lower_extension("a/B.TS"), ".ts");
}

TEST(OutputContainers, NamesAndMuxers) {
  EXPECT_STREQ(media::convert::output_container_name(OutputContainer::mpeg_ps), "mpeg-ps");
  EXPECT_STREQ(media::convert::output_container_name(OutputContainer::elementary), "elementary");
  EXPECT_STREQ(media::convert::output_container_name(OutputContainer::unsupported), "unsupported");
  // A raw number cast to the enumeration must still give a printable name, so a report can be
  // built from it without a null check.
  EXPECT_STREQ(media::convert::output_container_name(static_cast<OutputContainer>(11)), "unsupported");
  // The flag chooses between FFmpeg's two program stream muxers: "mpeg" writes the MPEG-1 form and
  // "vob" the MPEG-2 form. The loop below checks containers whose muxer does not depend on it.
  // Elementary and unsupported outputs have no muxer at all and give null.
  EXPECT_STREQ(media::convert::muxer_name(OutputContainer::mpeg_ps, false), "mpeg");
  EXPECT_STREQ(media::convert::muxer_name(OutputContainer::mpeg_ps, true), "vob");
  for (const bool flag : {false, true}) {
    EXPECT_STREQ(media::convert::muxer_name(OutputContainer::dvr_ms, flag), "asf");
    EXPECT_STREQ(media::convert::muxer_name(OutputContainer::topfield_rec, flag), "mpegts");
    EXPECT_EQ(media::convert::muxer_name(OutputContainer::elementary, flag), nullptr);
    EXPECT_EQ(media::convert::muxer_name(OutputContainer::unsupported, flag), nullptr);
  }
  // The message contains quotes and a newline, so the expected text also pins their JSON escaping
  // and the order of the fields.
  EXPECT_EQ(to_json(media::convert::unsupported_report("a \"b\"\n")),
            "{\"schema\":\"container-remux-v1\",\"status\":\"FAILED\",\"reason\":\"a \\\"b\\\"\\n\"}");
}

// Stream information is read before the rule is asked, because a program stream does not declare
// all its codec parameters in a header. A failure throws, which ends the test with a message
// instead of letting a false from an unopened file pass as an answer.
bool needs_mpeg2(const fs::path& path) {
  media::ffmpeg::FormatInputHandle input;
  if (media::ffmpeg::open_local_input(input, path) < 0 || avformat_find_stream_info(input.get(), nullptr) < 0) {
    throw std::runtime_error("cannot open " + path.string());
  }
  return media::convert::requires_mpeg2_program_stream(input.get());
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
  // MPEG-1 video with MP2 audio is the pair that fits an MPEG-1 program stream. The two true rows
  // each change one half of it, first the audio to AC-3, then the video to MPEG-2, so each codec
  // is shown to decide alone.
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
  using List = media::convert::MuxOptionList;
  // These five pairs open each expected list. The lists are compared as vectors, so the order
  // counts as well as the values.
  const List identity = {{"mpegts_transport_stream_id", "1"}, {"mpegts_original_network_id", "65281"},
                         {"mpegts_service_id", "1"},          {"mpegts_pmt_start_pid", "4096"},
                         {"mpegts_start_pid", "256"}};
  // Builds an expected list from a copy of `identity`, the M2TS mode as the sixth entry, and then
  // the options that vary. The shared list is never modified, so rows can be built in any order.
  const auto with = [&](const char* m2ts, List tail) {
    List list = identity;
    list.emplace_back("mpegts_m2ts_mode", m2ts);
    list.insert(list.end(), tail.begin(), tail.end());
    return list;
  };
  struct Case {
    const char* path;
    std::function<void(media::convert::MpegTsMuxOptions&)> change;
    List expected;
  };
  const List periods = {{"pat_period", "0.1"}, {"sdt_period", "0.5"}};
  // M2TS mode is on if either the extension or the option asks for it. Rates and periods that mean
  // nothing are left out of the list: a mux rate of -5, a PAT period of 0, an SDT period of -1 or
  // NaN. A PCR period of 0 is still passed on. Flags are joined with "+" in the fixed order
  // resend_headers, system_b, nit, and the entry disappears when none is set.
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
         // The stream id is the first identity entry, so it is replaced where it stands; appending
         // a second one would give a different list. The negative number is handed through as
         // written.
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
    media::convert::MpegTsMuxOptions options;
    c.change(options);
    EXPECT_EQ(media::convert::transport_stream_mux_options(c.path, options), c.expected) << c.path;
  }
  // The identity function returns the five id entries plus the M2TS mode, the same six that start
  // the full list, here with mode 1 because of the extension.
  const List first_six = media::convert::transport_stream_identity_options("x.m2ts", {});
  EXPECT_EQ(first_six, with("1", {}));
}

TEST(TransportStreamSettings, MetadataReplacesServiceNames) {
  AVFormatContext* context = avformat_alloc_context();
  ASSERT_NE(context, nullptr);
  // An older name is put in first so that the call has something to replace. Dictionary keys are
  // unique by default, so a single lookup afterwards shows which value won.
  av_dict_set(&context->metadata, "service_name", "old", 0);
  media::convert::MpegTsMuxOptions options;
  options.service_name = "";
  options.service_provider = "Provider";
  EXPECT_EQ(media::convert::apply_transport_stream_metadata(context, options), 0);
  const AVDictionaryEntry* name = av_dict_get(context->metadata, "service_name", nullptr, 0);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name->value, "");
  EXPECT_STREQ(av_dict_get(context->metadata, "service_provider", nullptr, 0)->value, "Provider");
  avformat_free_context(context);
}

// ---- hvc1 delivery pieces ----

TEST(Hvc1Delivery, Mpeg4HeaderPresence) {
  // Each header is a 00 00 01 start code and the byte after it. The scan ends at the first
  // picture, so the 0x20 header behind 0xB6 in the second buffer does not count as configuration.
  // In the third buffer nothing follows the 0x20 byte, and a header without content is not counted
  // either.
  const std::vector<std::uint8_t> config = {0, 0, 1, 0x20, 0};
  const std::vector<std::uint8_t> picture_first = {0, 0, 1, 0xB6, 0, 0, 1, 0x20, 0};
  const std::vector<std::uint8_t> bare = {0, 0, 1, 0x20};
  const auto a = media::convert::mpeg4_header_presence(config.data(), config.size());
  const auto b = media::convert::mpeg4_header_presence(picture_first.data(), picture_first.size());
  const auto c = media::convert::mpeg4_header_presence(bare.data(), bare.size());
  EXPECT_TRUE(a.configuration && !a.picture);
  EXPECT_TRUE(!b.configuration && b.picture);
  EXPECT_TRUE(!c.configuration && !c.picture);
}

// The stream is created inside the context, so `context` must stay declared before `stream`:
// members are initialized in that order. Freeing the context also frees the stream and its side
// data. A holder must not be copied, as both copies would free the same context.
struct StreamHolder {
  AVFormatContext* context = avformat_alloc_context();
  AVStream* stream = avformat_new_stream(context, nullptr);
  ~StreamHolder() { avformat_free_context(context); }
};

// Attaches a Dolby Vision record to the stream, which then owns the memory. The record is cleared
// before the fields are set, so that fields not named here compare equal between two streams. The
// last argument ends up in the base layer compatibility id, whatever its name suggests.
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
  // No expected record and no record on the stream count as a match. An expected record that the
  // stream lacks, checked further down, does not.
  EXPECT_TRUE(media::convert::dovi_configuration_matches(std::nullopt, plain.stream));
  EXPECT_FALSE(media::convert::dovi_configuration(plain.stream).has_value());
  StreamHolder expected_stream;
  set_dovi(expected_stream.stream, 8, 5, 1);
  const auto expected = media::convert::dovi_configuration(expected_stream.stream);
  ASSERT_TRUE(expected.has_value());
  EXPECT_FALSE(media::convert::dovi_configuration_matches(expected, plain.stream));
  // Each stream from here on differs from the expected one in at most one field: the level is 6
  // instead of 5, then the compatibility id is 4 instead of 1. The last stream has equal values in
  // a separate allocation, so the comparison has to go by content and not by address.
  StreamHolder level6;
  set_dovi(level6.stream, 8, 6, 1);
  EXPECT_FALSE(media::convert::dovi_configuration_matches(expected, level6.stream));
  StreamHolder other_compatibility;
  set_dovi(other_compatibility.stream, 8, 5, 4);
  EXPECT_FALSE(media::convert::dovi_configuration_matches(expected, other_compatibility.stream));
  StreamHolder same;
  set_dovi(same.stream, 8, 5, 1);
  EXPECT_TRUE(media::convert::dovi_configuration_matches(expected, same.stream));
}

TEST(Hvc1Delivery, ConfigurationValidity) {
  EXPECT_TRUE(media::convert::valid_hevc_configuration(hevc::hvcc({hevc::vps(0), hevc::sps(0, 1), hevc::pps(0, 1)})));
  // The two PPS units here differ only in their second argument, and such a conflict makes the
  // record invalid. The same unit listed twice, in the next check, is harmless and accepted.
  EXPECT_FALSE(media::convert::valid_hevc_configuration(
      hevc::hvcc_raw({{32, {hevc::vps(0)}}, {33, {hevc::sps(0, 1)}}, {34, {hevc::pps(0, 1), hevc::pps(0, 2)}}})));
  EXPECT_TRUE(media::convert::valid_hevc_configuration(
      hevc::hvcc_raw({{32, {hevc::vps(0)}}, {33, {hevc::sps(0, 1)}}, {34, {hevc::pps(0, 1), hevc::pps(0, 1)}}})));
  EXPECT_FALSE(media::convert::valid_hevc_configuration(std::vector<std::uint8_t>{1, 2, 3}));
}

// A PPS of layer `layer`, so that many sets can have distinct identities.
test::Bytes layered_pps(unsigned id, unsigned layer, std::size_t filler = 0) {
  media::test::BitWriter writer;
  writer.ue(id).ue(0);
  for (std::size_t i = 0; i < filler; ++i) writer.bits(0x5A, 8);
  return writer.bits(1, 8).trailing().nal(
      {static_cast<std::uint8_t>((34 << 1) | (layer >> 5)), static_cast<std::uint8_t>(((layer & 31) << 3) | 1)});
}

// Holds an input stream with the given HEVC configuration and the delivery filter made from it.
// `filter` is declared after `input` and is therefore destroyed first. If the filter cannot be
// created, the constructor throws and the members already built clean up after themselves.
struct RefreshFixture {
  StreamHolder input;
  media::ffmpeg::BsfHandle filter;
  explicit RefreshFixture(const test::Bytes& extradata) {
    AVCodecParameters* parameters = input.stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = AV_CODEC_ID_HEVC;
    parameters->width = 64;
    parameters->height = 64;
    // FFmpeg's parsers may read a little past the end of extradata, so 64 zero bytes are allocated
    // behind it. They are not counted in extradata_size. The block comes from FFmpeg's allocator
    // because the codec parameters free it with their stream.
    parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + 64));
    std::memcpy(parameters->extradata, extradata.data(), extradata.size());
    parameters->extradata_size = static_cast<int>(extradata.size());
    input.stream->time_base = {1, 25};
    if (media::convert::create_hvc1_delivery_filter(parameters, input.stream->time_base, &filter) != 0) {
      throw std::runtime_error("delivery filter");
    }
  }
  // Runs one packet through the refresh and returns its result code. The filter is passed by
  // address because a refresh may put a new one in its place; tests detect that by comparing the
  // pointer before and after.
  int refresh(const test::Bytes& payload) {
    media::ffmpeg::PacketHandle packet(av_packet_alloc());
    if (av_new_packet(packet.get(), static_cast<int>(payload.size())) < 0) throw std::runtime_error("packet");
    std::memcpy(packet->data, payload.data(), payload.size());
    return media::convert::refresh_hvc1_delivery_filter(input.stream, packet.get(), &filter);
  }
};

TEST(Hvc1Delivery, RefreshRefusesMalformedAndOversizedConfigurations) {
  const test::Bytes record = hevc::hvcc({hevc::vps(0), hevc::sps(0, 1), hevc::pps(0, 1)});
  const test::Bytes slice = {0x26, 0x01, 0xAF, 0x10};
  std::vector<test::Bytes> many;
  // Five layers with 60 ids each give 300 units, more than the 255 named in the row below. The
  // layers are needed because an HEVC PPS id only goes up to 63, so ids alone could not make 300
  // distinct sets.
  for (unsigned layer = 1; layer <= 5; ++layer) {
    for (unsigned id = 0; id < 60; ++id) many.push_back(layered_pps(id, layer));
  }
  const test::Bytes many_prefixed = hevc::prefixed(many, 4);
  // A complete slice is followed by two stray bytes, where the next unit would need a four-byte
  // length. The error must therefore come from the cut length field and not from the slice.
  test::Bytes cut = hevc::prefixed({slice}, 4);
  cut.insert(cut.end(), {0, 0});
  struct Case {
    const char* name;
    test::Bytes payload;
    int expected;
  };
  // Repeating the sets already in the configuration is a success without effect, and so is a
  // packet with no sets. Only the PPS with other contents leads to a new filter. The large unit is
  // refused because an hvcC record stores unit lengths in 16 bits, and its 70000 filler bytes do
  // not fit.
  const Case cases[] = {
      {"slice only", hevc::prefixed({slice}, 4), 0},
      {"same sets in band", hevc::prefixed({hevc::vps(0), hevc::sps(0, 1), hevc::pps(0, 1), slice}, 4), 0},
      {"changed PPS", hevc::prefixed({hevc::pps(0, 2), slice}, 4), 0},
      {"length field cut short", cut, AVERROR_INVALIDDATA},
      {"more than 255 units", many_prefixed, AVERROR_INVALIDDATA},
      {"unit over 65535 bytes", hevc::prefixed({layered_pps(1, 0, 70000), slice}, 4), AVERROR_INVALIDDATA},
  };
  for (const Case& c : cases) {
    // Each row starts from a new fixture, so a filter rebuilt in one row cannot influence the
    // next.
    RefreshFixture fixture(record);
    const AVBSFContext* before = fixture.filter.get();
    EXPECT_EQ(fixture.refresh(c.payload), c.expected) << c.name;
    // Only a real change rebuilds; a failure keeps the filter in place.
    const bool rebuilt = fixture.filter.get() != before;
    EXPECT_EQ(rebuilt, std::string_view(c.name) == "changed PPS") << c.name;
  }
}

TEST(Hvc1Delivery, RefreshLeavesAnnexBInputAlone) {
  // The extradata here begins with a start code and not with an hvcC record. The packet carries
  // the same changed PPS that rebuilds the filter in the table above, yet the call succeeds and
  // the filter stays the same object.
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
  // Audio takes the codec's samples per frame, scaled to the time base: E-AC-3 has 1536 samples,
  // and 1536 x 90000 / 48000 = 2880. Video takes one picture: 90000 / 25 = 3600, and 1000 x 1001 /
  // 30000 = 33.4 becomes 33. The result is never below 1, which covers an unknown rate, a
  // subtitle, and 25 fps in whole seconds, where a picture would round to 0.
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
    EXPECT_EQ(media::convert::fallback_packet_duration(c.type, c.codec, c.sample_rate, c.rate, c.time_base), c.expected)
        << avcodec_get_name(c.codec) << " " << c.time_base.den;
  }
}

TEST(MultiplexTiming, MissingTimestampsFollowTheirPredecessor) {
  constexpr std::int64_t none = AV_NOPTS_VALUE;
  struct Case {
    media::convert::PacketTiming in;
    std::int64_t expected_before;
    media::convert::PacketTiming out;
    std::int64_t expected_after;
    bool placed;
  };
  // With neither timestamp, the packet is put at the expected time: 2048, with the fallback
  // duration 1024, so the next is expected at 3072. With one timestamp, the other copies it. In
  // the last row the end time would exceed the 64-bit range, so the call returns false and leaves
  // both the timing and the expected time as they were.
  const Case cases[] = {
      {{none, none, 0}, 2048, {2048, 2048, 1024}, 3072, true},
      {{100, none, 10}, 0, {100, 100, 10}, 110, true},
      {{none, 90, 10}, 0, {90, 90, 10}, 100, true},
      // A packet behind the expected time leaves it where it was.
      {{50, 40, 10}, 500, {50, 40, 10}, 500, true},
      {{INT64_MAX - 5, INT64_MAX - 5, 0}, 0, {INT64_MAX - 5, INT64_MAX - 5, 0}, 0, false},
  };
  for (const Case& c : cases) {
    media::convert::PacketTiming timing = c.in;
    std::int64_t expected = c.expected_before;
    // The second argument is the fallback duration. It is used only where the packet's own
    // duration is 0, so the rows with duration 10 keep it.
    EXPECT_EQ(media::convert::place_read_packet(timing, 1024, expected), c.placed);
    EXPECT_EQ(timing.pts, c.out.pts);
    EXPECT_EQ(timing.dts, c.out.dts);
    EXPECT_EQ(timing.duration, c.out.duration);
    EXPECT_EQ(expected, c.expected_after);
  }
}

// ---- The multiplex ----

struct Source {
  const char* name;
  test::VideoCodec video;
  std::vector<test::AudioTrack> audio;
  int b_frames = 0;
};

// A clip is made once per folder and reused by name. Two sources in one folder must therefore not
// share a name with different settings, or the second would silently get the first one's file.
// With 20 pictures and a group length of 10, the key pictures are packets 0 and 10, which the
// clips with changed parameter sets rely on.
fs::path make_source(const test::ScratchFolder& folder, const Source& source) {
  const fs::path path = folder / source.name;
  if (fs::exists(path)) return path;
  test::ClipOptions options;
  options.video = source.video;
  options.frames = 20;
  options.gop = 10;
  options.b_frames = source.b_frames;
  options.audio = source.audio;
  options.audio_only_ms = 800;
  test::make_test_clip(path, options);
  return path;
}

std::vector<int> packet_counts(const std::vector<test::StreamProbe>& streams) {
  std::vector<int> counts;
  for (const auto& stream : streams) counts.push_back(stream.packets);
  return counts;
}

// The output is one key=value line per entry without section headings, so a test can look for a
// plain piece of text such as "pmt_pid=4000".
std::string probe_text(const fs::path& path, const std::string& entries) {
  return test::run_ffprobe({"-show_entries", entries, "-of", "default=nw=1", path.string()});
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string stored(const fs::path& path) { return test::read_file(path); }

TEST(ElementaryMultiplex, CopiesStreamsIntoEveryContainer) {
  test::ScratchFolder folder;
  // The sources come as raw streams and as container files. Raw H.264 and ADTS carry no container
  // timestamps, while the Matroska video has B-pictures, so decode and presentation order differ.
  // The MPEG pairs are for the program stream outputs.
  const Source h264 = {"V.h264", test::VideoCodec::h264, {}};
  const Source adts = {"A.aac", test::VideoCodec::none, {track(test::AudioCodec::aac)}};
  const Source mkv = {"V.mkv", test::VideoCodec::h264, {}, 2};
  const Source m4a = {"A.m4a", test::VideoCodec::none, {track(test::AudioCodec::aac)}};
  const Source mpeg1 = {"V.m1v", test::VideoCodec::mpeg1, {}};
  const Source mp2 = {"A.mp2", test::VideoCodec::none, {track(test::AudioCodec::mp2)}};
  const Source mpeg2 = {"V.m2v", test::VideoCodec::mpeg2, {}};
  const Source ac3 = {"A.ac3", test::VideoCodec::none, {track(test::AudioCodec::ac3)}};
  struct Case {
    Source video;
    Source audio;
    const char* output;
    const char* container;
  };
  const Case cases[] = {
      {h264, adts, "es.mp4", "mp4"},       {h264, adts, "es.mkv", "matroska"}, {h264, adts, "es.ts", "mpegts"},
      {h264, adts, "es.m2ts", "mpegts"},   {mkv, m4a, "files.mp4", "mp4"},     {mkv, m4a, "files.mkv", "matroska"},
      {mkv, m4a, "files.ts", "mpegts"},    {mkv, m4a, "files.m2ts", "mpegts"}, {mpeg1, mp2, "one.mpg", "mpeg-ps"},
      {mpeg2, ac3, "two.mpg", "mpeg-ps"},  {mpeg2, ac3, "two.vob", "mpeg-ps"},
  };
  media::convert::MpegTsMuxOptions options;
  // These values differ from the ones expected in the settings test above, so finding them in the
  // output shows that they were really passed on. The start PID 300 reappears below as 0x12c.
  options.service_name = "Kanal Eins";
  options.service_provider = "Sender";
  options.service_id = 7;
  options.pmt_start_pid = 4000;
  options.start_pid = 300;
  options.mux_rate = 1;  // not applied by the multiplex: a rate this low would fail the header
  std::map<fs::path, std::vector<test::StreamProbe>> sources;
  // Probing runs once per source file and is then remembered. The function hands out references
  // into the map, and the loop holds two at a time. That works because inserting into a std::map
  // does not move the elements it already has.
  const auto probed = [&](const fs::path& path) -> const std::vector<test::StreamProbe>& {
    auto found = sources.find(path);
    if (found == sources.end()) found = sources.emplace(path, test::probe_streams(path)).first;
    return found->second;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const fs::path video = make_source(folder, c.video);
    const fs::path audio = make_source(folder, c.audio);
    const fs::path output = folder / c.output;
    const std::string report = to_json(
        media::convert::multiplex_elementary_streams({video.string(), audio.string()}, output.string(), options));
    ASSERT_EQ(core::json_string(report, "status"), "PASSED") << report;
    EXPECT_EQ(core::json_string(report, "container"), c.container);
    // The default of -1 matches no valid count, so a field missing from the report fails these
    // checks instead of passing as zero.
    EXPECT_EQ(core::json_int(report, "streams", -1), 2);
    EXPECT_EQ(core::json_int(report, "timing_violations", -1), 0);
    const auto written = test::probe_streams(output);
    ASSERT_EQ(written.size(), 2u);
    const auto& video_in = probed(video);
    const auto& audio_in = probed(audio);
    EXPECT_EQ(written[0].codec_name, video_in[0].codec_name);
    EXPECT_EQ(written[1].codec_name, audio_in[0].codec_name);
    // Streams come out in the order of the inputs, and each has as many packets as its source. A
    // dropped or split packet would change the count even if the report said PASSED.
    EXPECT_EQ(packet_counts(written), (std::vector<int>{video_in[0].packets, audio_in[0].packets}));
    EXPECT_EQ(core::json_int(report, "packets", -1), video_in[0].packets + audio_in[0].packets);
    const std::string bytes = stored(output);
    const std::string extension = media::convert::lower_extension(c.output);
    if (extension == ".ts") {
      const std::string programs = probe_text(output, "program=program_id,pmt_pid:program_tags");
      EXPECT_TRUE(contains(programs, "program_id=7")) << programs;
      EXPECT_TRUE(contains(programs, "pmt_pid=4000")) << programs;
      EXPECT_TRUE(contains(programs, "service_name=Kanal Eins")) << programs;
      EXPECT_TRUE(contains(programs, "service_provider=Sender")) << programs;
      EXPECT_TRUE(contains(probe_text(output, "stream=id"), "id=0x12c"));
    }
    // An M2TS packet is a normal 188-byte transport packet with a 4-byte timestamp in front, 192
    // bytes in all. The sync byte 0x47 therefore stands at offset 4 and again at 192 + 4 = 196.
    // The size assertion keeps both reads inside the file.
    if (extension == ".m2ts") {
      ASSERT_GT(bytes.size(), 200u);
      EXPECT_EQ(bytes.size() % 192, 0u);
      EXPECT_EQ(bytes[4], 0x47);
      EXPECT_EQ(bytes[196], 0x47);
    }
    if (extension == ".mp4") {
      // +faststart: the index comes before the media data.
      EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
    }
    if (extension == ".mpg" || extension == ".vob") {
      ASSERT_GT(bytes.size(), 5u);
      // The length is given explicitly because the pack start code begins with zero bytes, which
      // would end an ordinary string literal.
      ASSERT_EQ(bytes.substr(0, 4), std::string("\0\0\1\xBA", 4));
      // The bits right behind the pack start code tell the two forms apart: an MPEG-2 pack begins
      // with 01, an MPEG-1 pack with 0010. Masking the top two bits must therefore give 0x40 for
      // the MPEG-2 sources only.
      const bool mpeg2_pack = (static_cast<unsigned char>(bytes[4]) & 0xC0) == 0x40;
      EXPECT_EQ(mpeg2_pack, c.video.video == test::VideoCodec::mpeg2);
    }
  }
}

// Parameter sets of an hvcC record, each behind a 4-byte length.
std::vector<std::uint8_t> prefixed_record_sets(const fs::path& clip) {
  media::ffmpeg::FormatInputHandle input;
  if (media::ffmpeg::open_local_input(input, clip) < 0) throw std::runtime_error("open");
  const AVCodecParameters* parameters = input->streams[0]->codecpar;
  const std::span<const std::uint8_t> record(parameters->extradata,
                                             static_cast<std::size_t>(parameters->extradata_size));
  std::vector<std::uint8_t> units;
  // The fixed part of the record is 23 bytes, the last of which is the number of arrays. Each
  // array then starts with a type byte and a two-byte count, and each unit with a two-byte length.
  std::size_t pos = 23;
  for (unsigned array = 0; array < record[22]; ++array) {
    const unsigned count = (record[pos + 1] << 8) | record[pos + 2];
    pos += 3;
    for (unsigned i = 0; i < count; ++i) {
      const std::size_t length = (record[pos] << 8) | record[pos + 1];
      pos += 2;
      // The record's 16-bit length is widened to the 4 bytes used in the samples: a unit of 24
      // bytes is written behind 0, 0, 0, 24.
      units.insert(units.end(), {0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
      units.insert(units.end(), record.begin() + static_cast<std::ptrdiff_t>(pos),
                   record.begin() + static_cast<std::ptrdiff_t>(pos + length));
      pos += length;
    }
  }
  return units;
}

// An HEVC Matroska clip whose key samples repeat the parameter sets in band;
// with `changed_pps` the second key sample carries a PPS of the same id with
// other contents instead.
fs::path hevc_in_band_clip(const test::ScratchFolder& folder, const char* name, bool changed_pps) {
  test::ClipOptions options;
  options.video = test::VideoCodec::hevc;
  options.frames = 20;
  options.gop = 10;
  // The unchanged clip stays in the folder next to the requested one. A test that compares the
  // folder's contents has to list both, as with "plain-P.mkv" below.
  const fs::path plain = folder / (std::string("plain-") + name);
  test::make_test_clip(plain, options);
  const std::vector<std::uint8_t> sets = prefixed_record_sets(plain);
  test::MediaCopyChanges changes;
  changes.packet = [&](int, std::size_t index, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    // Packets 0, 10 and so on are the key samples, because the group length is 10. All other
    // packets are copied unchanged.
    if (index % 10 != 0) return out;
    std::vector<std::uint8_t> front = sets;
    if (changed_pps) {
      // Only the second key sample is altered. The first one still agrees with the stream's
      // configuration, so the change appears in the middle of the stream, when output has already
      // begun.
      if (index != 10) return out;
      front = hevc::prefixed({layered_pps(0, 0, 3)}, 4);
    }
    // Parameter sets must stand before the slices that refer to them, so they go to the front of
    // the sample.
    out.insert(out.begin(), front.begin(), front.end());
    return out;
  };
  const fs::path clip = folder / name;
  test::copy_media_file(plain, clip, changes);
  return clip;
}

TEST(ElementaryMultiplex, DeliversHevcAsHvc1WithIdenticalPictures) {
  test::ScratchFolder folder;
  const fs::path audio = make_source(folder, {"A.aac", test::VideoCodec::none, {track(test::AudioCodec::aac)}});
  test::ClipOptions options;
  options.video = test::VideoCodec::hevc;
  options.frames = 20;
  options.gop = 10;
  test::make_test_clip(folder / "V.ts", options);
  // One source repeats its sets in length-prefixed samples, the other carries them between start
  // codes in a transport stream. Both have to end up as the same kind of output.
  const fs::path sources[] = {hevc_in_band_clip(folder, "V.mkv", false), folder / "V.ts"};
  for (const fs::path& video : sources) {
    for (const char* name : {"out.mp4", "out.mov"}) {
      SCOPED_TRACE(video.filename().string() + " to " + name);
      const fs::path output = folder / name;
      const std::string report =
          to_json(media::convert::multiplex_elementary_streams({video.string(), audio.string()}, output.string(), {}));
      ASSERT_EQ(core::json_string(report, "status"), "PASSED") << report;
      // An hvc1 track keeps its parameter sets in the sample description only, so none may remain
      // in the samples. The second count shows that the samples could be parsed, without which a
      // zero in the first would prove nothing.
      EXPECT_EQ(core::json_int(report, "hvc1_in_band_parameter_sets", -1), 0);
      EXPECT_EQ(core::json_int(report, "hvc1_packet_parse_failures", -1), 0);
      EXPECT_TRUE(contains(test::run_ffprobe({"-select_streams", "v:0", "-show_entries", "stream=codec_tag_string",
                                              "-of", "csv=p=0", output.string()}),
                           "hvc1"));
      // Moving the sets out of the samples must not change what is decoded, so the pictures are
      // compared by hash with those of the source.
      EXPECT_EQ(test::decoded_frame_hashes(output, "0:v"), test::decoded_frame_hashes(video, "0:v"));
    }
  }
}

// A stream changes its parameter sets only where a sample or a new
// configuration brings one its configuration lacks or holds otherwise; sets
// repeated as they are (H.264 Annex-B in a transport stream, HEVC in band)
// change nothing, and a stream of another codec never does.
TEST(ParameterSetChange, OnlyDifferingSetsCount) {
  test::ScratchFolder folder;
  const fs::path h264 = make_source(folder, {"h264.mp4", test::VideoCodec::h264, {}});
  const fs::path foreign = folder / "foreign.mp4";
  test::MediaCopyChanges changes;
  // The inserted unit is a four-byte length of 4 followed by the PPS itself. Packet 10 is the
  // start of the second group, so the stream opens with its original sets and changes later.
  changes.packet = [](int, std::size_t index, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    // A PPS of id 0 whose contents the configuration's PPS does not have.
    if (index == 10) out.insert(out.begin(), {0, 0, 0, 4, 0x68, 0xEF, 0x3C, 0x80});
    return out;
  };
  test::copy_media_file(h264, foreign, changes);
  // The transport stream and "same.mkv" repeat sets that match the configuration and must count as
  // no change. The MPEG-2 clip has no sets of this kind. These false rows matter because a false
  // alarm would look like a real change to a caller.
  const struct {
    fs::path file;
    bool changes;
  } cases[] = {
      {h264, false},
      {foreign, true},
      {make_source(folder, {"h264.ts", test::VideoCodec::h264, {}}), false},
      {hevc_in_band_clip(folder, "same.mkv", false), false},
      {hevc_in_band_clip(folder, "changed.mkv", true), true},
      {make_source(folder, {"mpeg2.mkv", test::VideoCodec::mpeg2, {}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    media::ffmpeg::FormatInputHandle input;
    ASSERT_EQ(media::ffmpeg::open_local_input_with_streams(input, c.file), 0);
    EXPECT_EQ(media::convert::video_parameter_sets_change(input.get(), 0), c.changes);
  }
}

TEST(ElementaryMultiplex, KeepsTheDolbyVisionRecordInMp4) {
  test::ScratchFolder folder;
  const fs::path audio = make_source(folder, {"A.aac", test::VideoCodec::none, {track(test::AudioCodec::aac)}});
  test::ClipOptions options;
  options.video = test::VideoCodec::hevc_10bit;
  options.frames = 10;
  test::make_test_clip(folder / "plain.mkv", options);
  test::MediaCopyChanges changes;
  // The record is added while the plain clip is copied, so only the container's stream data
  // changes and the encoded pictures do not. Profile 8 and level 5 are looked for again in the MP4
  // file.
  changes.stream = [](AVStream& stream) { test::add_dolby_vision_record(stream, 8, 5, 1); };
  const fs::path video = folder / "dovi.mkv";
  test::copy_media_file(folder / "plain.mkv", video, changes);
  const fs::path output = folder / "dovi.mp4";
  const std::string report =
      to_json(media::convert::multiplex_elementary_streams({video.string(), audio.string()}, output.string(), {}));
  ASSERT_EQ(core::json_string(report, "status"), "PASSED") << report;
  const std::string side_data = test::run_ffprobe(
      {"-select_streams", "v:0", "-show_entries", "stream_side_data=side_data_type,dv_profile,dv_level", "-of",
       "default=nw=1", output.string()});
  EXPECT_TRUE(contains(side_data, "DOVI configuration record")) << side_data;
  EXPECT_TRUE(contains(side_data, "dv_profile=8")) << side_data;
  EXPECT_TRUE(contains(side_data, "dv_level=5")) << side_data;
}

// Checks that the folder holds exactly `names` and that `kept` still holds `bytes`.
void expect_untouched(const test::ScratchFolder& folder, std::vector<std::string> names, const fs::path& kept,
                      const std::string& bytes) {
  std::sort(names.begin(), names.end());
  EXPECT_EQ(folder.entries(), names);
  EXPECT_EQ(stored(kept), bytes);
}

TEST(ElementaryMultiplex, RefusalsLeaveAnExistingOutputAlone) {
  test::ScratchFolder folder;
  const fs::path video = make_source(folder, {"V.mkv", test::VideoCodec::h264, {}});
  const fs::path audio = make_source(folder, {"A.mkv", test::VideoCodec::none, {track(test::AudioCodec::aac)}});
  // A transport stream whose only stream is data.
  {
    // This file is written directly with FFmpeg, with one data stream and no audio or video. It
    // opens without error, so the refusal it causes concerns its streams and not the opening.
    AVFormatContext* context = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&context, nullptr, "mpegts", nullptr), 0);
    AVStream* stream = avformat_new_stream(context, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    stream->codecpar->codec_id = AV_CODEC_ID_BIN_DATA;
    stream->time_base = {1, 90000};
    ASSERT_GE(media::ffmpeg::open_local_output(context, folder / "D.ts"), 0);
    ASSERT_GE(avformat_write_header(context, nullptr), 0);
    for (int i = 0; i < 5; ++i) {
      media::ffmpeg::PacketHandle packet(av_packet_alloc());
      ASSERT_GE(av_new_packet(packet.get(), 16), 0);
      std::memset(packet->data, i, 16);
      // The time base is 1/90000, so 3600 ticks place the packets 40 ms apart.
      packet->pts = packet->dts = i * 3600;
      ASSERT_GE(av_interleaved_write_frame(context, packet.get()), 0);
    }
    // The trailer flushes the packets still held by the muxer, and only then is the file closed.
    // Both must happen before a case opens the file as input.
    ASSERT_GE(av_write_trailer(context), 0);
    avio_closep(&context->pb);
    avformat_free_context(context);
  }
  const fs::path changed = hevc_in_band_clip(folder, "P.mkv", true);
  fs::create_directory(folder / "sub");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The case that uses it can only finish if the input is refused without such a wait.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  const fs::path output = folder / "out.mp4";
  const std::string standing = "an earlier delivery";
  test::write_file_bytes(output, std::vector<std::uint8_t>(standing.begin(), standing.end()));
  // The link gives the video a second name. A comparison of paths cannot notice that writing to
  // "link.mp4" would overwrite the input, so the case needs a comparison of the files themselves.
  fs::create_hard_link(video, folder / "link.mp4");
  const std::vector<std::string> names = {"V.mkv", "A.mkv", "D.ts", "plain-P.mkv", "P.mkv", "sub", "fifo",
                                          "out.mp4", "link.mp4"};

  struct Case {
    std::vector<std::string> inputs;
    std::string output;
    const char* reason;
  };
  const std::string v = video.string();
  const std::string a = audio.string();
  const std::string o = output.string();
  // "OUT.MP4" does not exist, yet it is refused as the same file as "out.mp4", since the names
  // differ only in letter case and some file systems treat them as one. The last row gets
  // furthest: its inputs open, and the changed PPS stops the run while packets are being written.
  const Case cases[] = {
      {{v, a}, (folder / "out.h264").string(), "unsupported output extension"},
      {{v, a}, (folder / "out.aac").string(), "unsupported output extension"},
      {{v, a}, (folder / "out.xyz").string(), "unsupported output extension"},
      {{v}, o, "at least two input streams are required"},
      {{v, (folder / "OUT.MP4").string()}, o, "an input and output path are identical"},
      {{v, a}, (folder / "link.mp4").string(), "an input and output path are identical"},
      {{v, (folder / "missing.mkv").string()}, o, "input open failed"},
      {{v, (folder / "sub").string()}, o, "input open failed"},
      {{(folder / "fifo").string(), a}, o, "input open failed"},
      {{v, (folder / "D.ts").string()}, o, "inputs did not expose at least two media streams"},
      {{changed.string(), a}, o, "packet interleave or trailer write failed"},
  };
  // All rows work on the same folder, so each refusal must leave it complete for the next one. The
  // listing, the earlier output and the linked video are therefore checked after each row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string report = to_json(media::convert::multiplex_elementary_streams(c.inputs, c.output, {}));
    EXPECT_EQ(reason(report), c.reason) << report;
    expect_untouched(folder, names, output, standing);
    EXPECT_EQ(stored(folder / "link.mp4"), stored(video));
  }
  // An output that is a folder is refused before anything is written.
  fs::create_directory(folder / "dir.mkv");
  EXPECT_EQ(reason(to_json(media::convert::multiplex_elementary_streams({v, a}, (folder / "dir.mkv").string(), {}))),
            "output open failed");
  EXPECT_TRUE(fs::is_empty(folder / "dir.mkv"));
}

// A transport stream is read back behind its writer: a failed write stops that reading too.
TEST(ElementaryMultiplex, AFullDiskLeavesTheEarlierOutput) {
  test::ScratchFolder folder;
  const fs::path video = make_source(folder, {"V.mkv", test::VideoCodec::h264, {}});
  const fs::path audio = make_source(folder, {"A.mkv", test::VideoCodec::none, {track(test::AudioCodec::aac)}});
  const std::string standing = "an earlier delivery";
  for (const char* name : {"out.mkv", "out.ts"}) {
    SCOPED_TRACE(name);
    const fs::path output = folder / name;
    test::write_file_bytes(output, std::vector<std::uint8_t>(standing.begin(), standing.end()));
    // A file size limit applies to the whole process, and a lowered hard limit cannot be raised
    // again without privilege, so the run happens in a child. The sources are made before that, as
    // the limit would stop them too. Ignoring SIGXFSZ turns the signal that would kill the child
    // into an ordinary write error.
    test::ForkedChild child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      // Each file the child writes may grow to 4096 bytes, which is less than the output needs.
      // The child exits with 0 for the expected reason, 1 for another result and 3 if the limit
      // could not be set.
      const rlimit limit{4096, 4096};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
      const std::string report =
          to_json(media::convert::multiplex_elementary_streams({video.string(), audio.string()}, output.string(), {}));
      return reason(report) == "packet interleave or trailer write failed" ? 0 : 1;
    });
    EXPECT_EQ(child.wait(), 0);
    expect_untouched(folder, {"V.mkv", "A.mkv", name}, output, standing);
    fs::remove(output);
  }
}

// An output the caller reserved as an empty file is taken only once its
// release freed the name, and only while the name is still free.
TEST(ElementaryMultiplex, TakesAReleasedReservationOnlyWhileFree) {
  test::ScratchFolder folder;
  const fs::path video = make_source(folder, {"V.mkv", test::VideoCodec::h264, {}});
  const fs::path audio = make_source(folder, {"A.mkv", test::VideoCodec::none, {track(test::AudioCodec::aac)}});
  const fs::path output = folder / "out.ts";
  using test::ReleaseScript;
  struct Case {
    const char* name;
    ReleaseScript script;
    const char* reason;  // null: passed
  };
  // Only the first script leaves the name free at the moment the output takes it. In the other two
  // the result is refused at that last step, and what stands at the name is kept: the reservation
  // itself, or the file that was planted there.
  const Case cases[] = {
      {"released", ReleaseScript::frees, nullptr},
      {"release refused", ReleaseScript::refused, "output open failed"},
      {"name taken after the release", ReleaseScript::planted, "output open failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file_bytes(output, {});
    int releases = 0;
    const platform::ReleaseReservation release = test::scripted_release(output, c.script, releases);
    const std::string report = to_json(
        media::convert::multiplex_elementary_streams({video.string(), audio.string()}, output.string(), {}, release));
    // The release must be called exactly once, also when it refuses. `releases` and the output
    // file start anew in each round, so the count belongs to this row alone.
    EXPECT_EQ(releases, 1);
    if (c.reason == nullptr) {
      ASSERT_EQ(core::json_string(report, "status"), "PASSED") << report;
      EXPECT_EQ(packet_counts(test::probe_streams(output)),
                (std::vector<int>{test::probe_streams(video)[0].packets, test::probe_streams(audio)[0].packets}));
    } else {
      EXPECT_EQ(reason(report), c.reason) << report;
      EXPECT_EQ(stored(output), c.script == ReleaseScript::planted ? test::kPlantedText : "");
    }
    // The sources and the output name are all that remain, so a finished result that could not be
    // put in place has been removed as well.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"A.mkv", "V.mkv", "out.ts"}));
    fs::remove(output);
  }
}

// The device and inode numbers together identify the file independently of its name, so a later
// run can tell whether the path still leads to the same file. The single byte makes an untouched
// file distinguishable from an emptied one.
media::convert::ReservedOutputFile reserve(const fs::path& path) {
  test::write_file_bytes(path, {'x'});
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("stat");
  return {path, info.st_dev, info.st_ino};
}

// A missing file gives 0, which does not equal the inode recorded for a reservation, so a removed
// file fails the comparison.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A reserved staging file is written in place, keeps its identity, and is
// emptied, not removed, when the run fails.
// The integers ffprobe prints for `entry` of the first video stream's packets, in file order.
std::vector<std::int64_t> video_packet_values(const fs::path& path, const std::string& entry) {
  std::vector<std::int64_t> values;
  std::istringstream lines(test::run_ffprobe(
      {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=" + entry, "-of", "csv=p=0", path.string()}));
  for (std::string line; std::getline(lines, line);) {
    // A timestamp that ffprobe shows as N/A becomes INT64_MIN, the same number as AV_NOPTS_VALUE.
    // It keeps its place in the list, so positions still match the packets.
    if (!line.empty()) values.push_back(line.rfind("N/A", 0) == 0 ? INT64_MIN : std::stoll(line));
  }
  return values;
}

// H.264 with a B-picture pyramid read from Matroska, whose demuxer leaves the
// first pictures without decode times: into a transport stream every picture
// keeps its presentation time (moved as a whole) under rising decode times.
TEST(ElementaryMultiplex, GivesMatroskaVideoRisingDecodeTimes) {
  test::ScratchFolder folder;
  const fs::path video = folder / "pyramid.mkv";
  // Two seconds at 25 fps are 50 pictures, which a group length of 50 keeps in one group. Up to
  // three B-pictures in a row make the decode order differ from the presentation order.
  const test::ProgramRun made = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                                   "testsrc2=size=64x64:rate=25", "-t", "2", "-c:v", "libx264", "-bf",
                                                   "3", "-g", "50", video.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Confirms what the test depends on: the first packet as read from Matroska really has no decode
  // time. If it had one, the rest would pass without trying the case.
  ASSERT_EQ(video_packet_values(video, "dts").front(), INT64_MIN);
  const fs::path audio = make_source(folder, {"A.m4a", test::VideoCodec::none, {track(test::AudioCodec::aac)}});
  const fs::path output = folder / "out.ts";
  const std::string report =
      to_json(media::convert::multiplex_elementary_streams({video.string(), audio.string()}, output.string(), {}));
  ASSERT_EQ(core::json_string(report, "status"), "PASSED") << report;
  const std::vector<std::int64_t> source_pts = video_packet_values(video, "pts");
  const std::vector<std::int64_t> pts = video_packet_values(output, "pts");
  const std::vector<std::int64_t> dts = video_packet_values(output, "dts");
  ASSERT_EQ(pts.size(), source_pts.size());
  ASSERT_EQ(dts.size(), pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    // The shift of the first packet is the reference, and each later packet must show the same
    // one. A source step of 40 ms has to appear as 40 x 90 = 3600 ticks. The comparison goes
    // packet by packet, so the order in the file must be unchanged too.
    EXPECT_EQ(pts[i] - source_pts[i] * 90, pts[0] - source_pts[0] * 90) << i;  // milliseconds to 90 kHz
    EXPECT_LE(dts[i], pts[i]) << i;
    if (i > 0) {
      EXPECT_GT(dts[i], dts[i - 1]) << i;
    }
  }
}

TEST(ElementaryMultiplex, WritesAReservedFileInPlace) {
  test::ScratchFolder folder;
  const fs::path video = make_source(folder, {"V.mkv", test::VideoCodec::h264, {}});
  const fs::path audio = make_source(folder, {"A.mkv", test::VideoCodec::none, {track(test::AudioCodec::aac)}});
  const std::vector<std::string> inputs = {video.string(), audio.string()};

  const media::convert::ReservedOutputFile staging = reserve(folder / "staging.mp4");
  const std::string passed = to_json(media::convert::multiplex_elementary_streams(inputs, staging, {}));
  EXPECT_EQ(core::json_string(passed, "status"), "PASSED") << passed;
  // An unchanged inode shows that the reserved file itself was written. A result moved over the
  // name from another file would have the right contents but a new inode.
  EXPECT_EQ(inode_of(staging.path), staging.inode);
  EXPECT_EQ(test::probe_streams(staging.path).size(), 2u);

  const fs::path changed = hevc_in_band_clip(folder, "P.mkv", true);
  // The same reservation is used again, now holding the finished file of the first run. A failure
  // must empty it, so that neither the earlier result nor a partial new one can be taken for this
  // run's output.
  const std::string failed =
      to_json(media::convert::multiplex_elementary_streams({changed.string(), audio.string()}, staging, {}));
  EXPECT_EQ(reason(failed), "packet interleave or trailer write failed") << failed;
  EXPECT_EQ(inode_of(staging.path), staging.inode);
  EXPECT_EQ(fs::file_size(staging.path), 0u);

  // The name now leads to another file: refused, that file untouched.
  const media::convert::ReservedOutputFile moved = reserve(folder / "moved.mkv");
  fs::rename(moved.path, folder / "aside.mkv");  // kept, so its inode is not reused
  test::write_file_bytes(moved.path, {'n', 'e', 'w'});
  EXPECT_EQ(reason(to_json(media::convert::multiplex_elementary_streams(inputs, moved, {}))), "output open failed");
  EXPECT_TRUE(stored(moved.path) == "new");
  EXPECT_TRUE(stored(folder / "aside.mkv") == "x");
}

TEST(ElementaryMultiplex, ReadFailuresAndUnreadableRuns) {
  test::ScratchFolder folder;
  const fs::path video = make_source(folder, {"V.mkv", test::VideoCodec::h264, {}});
  test::ClipOptions long_audio;
  long_audio.video = test::VideoCodec::none;
  // Eight seconds of uncompressed audio make the file long enough that many reads are still to
  // come after opening. A short clip might already be read completely by then.
  long_audio.audio = {track(test::AudioCodec::pcm)};
  long_audio.audio_only_ms = 8000;
  const fs::path audio = folder / "A.mkv";
  test::make_test_clip(audio, long_audio);

  // Reads of the audio input fail some way into the file, after its opening.
  std::atomic<int> reads{0};
  std::atomic<int> limit{1 << 30};
  // The hook returns true to make a read fail. Only reads of the audio file are counted, because
  // the path comparison comes first and stops the expression for other files.
  media::ffmpeg::set_input_read_hook([&](const fs::path& path) {
    return path == audio && reads.fetch_add(1) >= limit.load();
  });
  {
    // A first opening with the limit out of reach counts how many reads the opening and the stream
    // search take. The failure can then be placed behind them without assuming a buffer size.
    media::ffmpeg::FormatInputHandle probe;
    ASSERT_EQ(media::ffmpeg::open_local_input(probe, audio), 0);
    ASSERT_GE(avformat_find_stream_info(probe.get(), nullptr), 0);
  }
  // The hook sees the count before the increase, so exactly `limit` reads succeed and the next one
  // fails. If the opening took 5 reads, 13 succeed and the 14th fails, after the multiplex has
  // begun. The counter goes back to 0 because the multiplex opens the file anew.
  limit = reads.load() + 8;
  reads = 0;
  const std::string failed = to_json(media::convert::multiplex_elementary_streams({video.string(), audio.string()},
                                                                                  (folder / "out.mkv").string(), {}));
  // The hook refers to local variables and applies to all later inputs, so it is removed before
  // the next part of the test.
  media::ffmpeg::set_input_read_hook({});
  EXPECT_EQ(reason(failed), "input read failed") << failed;
  EXPECT_FALSE(fs::exists(folder / "out.mkv"));

  // A transport stream with a long run of zeros is read through.
  test::ClipOptions options;
  options.frames = 50;
  options.width = 320;
  options.height = 240;
  test::make_test_clip(folder / "whole.ts", options);
  std::string bytes = stored(folder / "whole.ts");
  // Dividing and multiplying by 188 moves the middle of the file down to a packet boundary: 500000
  // becomes 2659 x 188 = 499892. The 153600 zeros are 817 packets and 4 bytes, so the packets
  // after the gap no longer lie on the earlier 188-byte grid and the reader has to find the sync
  // again.
  bytes.insert(bytes.size() / 2 / 188 * 188, std::string(150 * 1024, '\0'));
  const fs::path gap = folder / "gap.ts";
  test::write_file_bytes(gap, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  const std::string report = to_json(
      media::convert::multiplex_elementary_streams({gap.string(), audio.string()}, (folder / "gap.mkv").string(), {}));
  EXPECT_EQ(core::json_string(report, "status"), "PASSED") << report;
  // Every picture after the run of zeros arrived too.
  EXPECT_EQ(test::probe_streams(folder / "gap.mkv")[0].packets, test::probe_streams(folder / "whole.ts")[0].packets);
}

// ---- Title cards ----

TEST(TitleCardParts, ChecksCountsAndRates) {
  // The limit is on bytes at four per pixel: 16384 x 16384 x 4 = 2^30. With both sides at
  // 2147483647 the product exceeds a signed 64-bit number, so the function must reach its answer
  // without such an overflow.
  EXPECT_TRUE(media::convert::title_image_fits(16384, 16384));  // exactly 1 GiB
  EXPECT_FALSE(media::convert::title_image_fits(16384, 16385));
  EXPECT_FALSE(media::convert::title_image_fits(2147483647, 2147483647));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Parameters {
    int width, height;
    double duration, fade_in, fade_out;
    bool valid;
  };
  // Width, height and duration must be positive, the fades must not be negative, and the times
  // must be finite. A duration of 1e300 is finite and passes here; it is the frame count, tested
  // next, that turns it down.
  const Parameters parameters[] = {
      {64, 36, 2, 0, 0, true},   {0, 36, 2, 0, 0, false},  {64, -1, 2, 0, 0, false}, {64, 36, 0, 0, 0, false},
      {64, 36, 2, -1, 0, false}, {64, 36, 2, 0, -1, false}, {64, 36, nan, 0, 0, false}, {64, 36, inf, 0, 0, false},
      {64, 36, 2, inf, 0, false}, {64, 36, 2, 0, nan, false}, {64, 36, 1e300, 0, 0, true},
  };
  for (const Parameters& p : parameters) {
    EXPECT_EQ(media::convert::title_parameters_valid(p.width, p.height, p.duration, p.fade_in, p.fade_out), p.valid)
        << p.width << "x" << p.height << " " << p.duration << " " << p.fade_in << " " << p.fade_out;
  }
  struct Count {
    AVRational rate;
    double duration;
    std::optional<std::int64_t> frames;
  };
  // The count is rate times duration, rounded, and at least 1: 5 x 30000 / 1001 = 149.85 gives
  // 150, and 0.01 s gives 0.3, raised to 1. In the last row the product in double precision is
  // 2^63, one more than the largest 64-bit count, so the bound must exclude that value itself.
  const Count counts[] = {
      {{30000, 1001}, 5, 150}, {{30000, 1001}, 0.01, 1}, {{2, 1}, 1.25, 3},  // 2.5 rounds away from zero
      {{25, 1}, 2, 50},        {{25, 1}, 1e300, std::nullopt},                 // UB without the bound
      {{2147483647, 1}, 5e9, std::nullopt}, {{25, 1}, 368934881474191032.0, std::nullopt},
  };
  for (const Count& c : counts) {
    EXPECT_EQ(media::convert::title_frame_rate(c.rate, {0, 0}).num, c.rate.num);
    EXPECT_EQ(media::convert::title_frame_count(c.rate, c.duration), c.frames)
        << c.rate.num << "/" << c.rate.den << " " << c.duration;
  }
  // The rate is the first usable one of the two given, then 25. Neither 0/1 nor 30/0 is usable,
  // while 24000/1001 is taken although the second rate is valid as well. The values are compared
  // as fractions, so an unreduced form would also pass.
  EXPECT_EQ(av_cmp_q(media::convert::title_frame_rate({0, 1}, {50, 1}), AVRational{50, 1}), 0);
  EXPECT_EQ(av_cmp_q(media::convert::title_frame_rate({30, 0}, {0, 1}), AVRational{25, 1}), 0);
  EXPECT_EQ(av_cmp_q(media::convert::title_frame_rate({24000, 1001}, {48, 1}), AVRational{24000, 1001}), 0);
}

TEST(TitleCardParts, GainsFadeInAndOut) {
  struct Case {
    double t, duration, fade_in, fade_out, gain;
  };
  // The gain is the smallest of 1, t / fade_in and (duration - t) / fade_out. At 4.96 s of 5 with
  // a fade-out of 1 s that is 0.04. At 3 s of 4 with two fades of 3 s, the first fraction is 1 and
  // the second 1/3. A fade of length 0 has no effect, so the gain at time 0 is then 1 and nothing
  // is divided by zero.
  const Case cases[] = {
      {0, 5, 1, 0, 0},      {0.5, 5, 1, 0, 0.5},   {1, 5, 1, 0, 1},     {3, 5, 1, 0, 1},
      {4.5, 5, 0, 1, 0.5},  {4.96, 5, 0, 1, 0.04}, {0, 5, 0, 0, 1},     {5, 5, 0, 1, 0},
      // Overlapping fades: the smaller gain.
      {1, 4, 3, 3, 1.0 / 3}, {3, 4, 3, 3, 1.0 / 3}, {2, 4, 3, 3, 2.0 / 3},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(media::convert::title_gain(c.t, c.duration, c.fade_in, c.fade_out), c.gain, 1e-9) << c.t;
  }
  // The last of 125 frames at 25 fps is not black.
  EXPECT_GT(media::convert::title_gain(124.0 / 25, 5, 1, 1), 0);
}

TEST(TitleCardParts, EncoderFormatAndOptions) {
  const AVPixelFormat with_10bit[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE};
  const AVPixelFormat without_420[] = {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV444P};
  // The reference's format is used if the encoder lists it. Otherwise 8-bit 4:2:0 is taken if
  // listed, and failing that the first format in the list, which is NV12 in the third check.
  EXPECT_EQ(media::convert::title_pixel_format(AV_PIX_FMT_YUV420P10LE, with_10bit), AV_PIX_FMT_YUV420P10LE);
  EXPECT_EQ(media::convert::title_pixel_format(AV_PIX_FMT_YUV422P, with_10bit), AV_PIX_FMT_YUV420P);
  EXPECT_EQ(media::convert::title_pixel_format(AV_PIX_FMT_YUV422P, without_420), AV_PIX_FMT_NV12);
  EXPECT_EQ(media::convert::title_pixel_format(AV_PIX_FMT_YUV422P, {}), AV_PIX_FMT_YUV422P);  // no list: any format
  EXPECT_EQ(media::convert::title_pixel_format(AV_PIX_FMT_NONE, {}), AV_PIX_FMT_YUV420P);

  using Options = std::vector<std::pair<std::string, std::string>>;
  // 250 is the number passed to the function, used here for both the largest and the smallest key
  // picture distance. With scene cuts off as well, the encoder has no reason to start another
  // group before that distance.
  const std::string group = "repeat-headers=1:keyint=250:min-keyint=250:scenecut=0";
  // AV1 and VP9 share these three options, and VP9 adds two of its own behind them. As with the
  // mux options, the lists are compared in order.
  const Options realtime = {{"cpu-used", "8"}, {"row-mt", "1"}, {"lag-in-frames", "0"}};
  Options vp9 = realtime;
  vp9.insert(vp9.end(), {{"deadline", "realtime"}, {"auto-alt-ref", "0"}});
  // Only x264 gets the extra mbtree setting. For HEVC the profile follows the pixel format, main
  // for 8-bit and main10 for 10-bit. MPEG-2 is not a title card codec: it gets no options and no
  // encoder name.
  EXPECT_EQ(media::convert::title_encoder_options(AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 250),
            (Options{{"x264-params", group + ":mbtree=0"}}));
  EXPECT_EQ(media::convert::title_encoder_options(AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P, 250),
            (Options{{"x265-params", group}, {"profile", "main"}}));
  EXPECT_EQ(media::convert::title_encoder_options(AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P10LE, 250),
            (Options{{"x265-params", group}, {"profile", "main10"}}));
  EXPECT_EQ(media::convert::title_encoder_options(AV_CODEC_ID_AV1, AV_PIX_FMT_YUV420P, 250), realtime);
  EXPECT_EQ(media::convert::title_encoder_options(AV_CODEC_ID_VP9, AV_PIX_FMT_YUV420P, 250), vp9);
  EXPECT_EQ(media::convert::title_encoder_options(AV_CODEC_ID_MPEG2VIDEO, AV_PIX_FMT_YUV420P, 250), Options{});
  EXPECT_STREQ(media::convert::title_encoder_name(AV_CODEC_ID_HEVC), "libx265");
  EXPECT_EQ(media::convert::title_encoder_name(AV_CODEC_ID_MPEG2VIDEO), nullptr);
}

namespace {

// A width x height BGRA picture of one colour (alpha 0: it is ignored).
fs::path write_bgra(const fs::path& path, int width, int height, std::uint8_t blue, std::uint8_t green,
                    std::uint8_t red) {
  std::string bytes;
  for (int i = 0; i < width * height; ++i) bytes += {static_cast<char>(blue), static_cast<char>(green), static_cast<char>(red), '\0'};
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The values come back as one comma-separated text. Two files can then be compared as strings, and
// a difference in a single property is visible in the failure message.
std::string probed_video(const fs::path& path, const std::string& entries) {
  return test::run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of", "csv=p=0",
                            path.string()});
}

}  // namespace

TEST(TitleCards, MatchTheReferenceOfEachCodec) {
  const test::ScratchFolder folder;
  const fs::path picture = write_bgra(folder / "card.bgra", 32, 16, 200, 200, 200);
  struct Case {
    test::VideoCodec codec;
    const char* name;
  };
  const Case cases[] = {{test::VideoCodec::h264, "h264"},     {test::VideoCodec::hevc, "hevc"},
                        {test::VideoCodec::hevc_10bit, "hevc10"}, {test::VideoCodec::av1, "av1"},
                        {test::VideoCodec::vp9, "vp9"}};
  for (const Case& c : cases) {
    test::ClipOptions options;
    options.video = c.codec;
    options.frames = 5;
    // Only the 10-bit clip gets HDR10 signalling. Its row checks that the card takes over the
    // colour properties of the reference as well as its bit depth, since they are among the
    // compared entries.
    options.hdr10_pq = c.codec == test::VideoCodec::hevc_10bit;
    const fs::path reference = folder / (std::string(c.name) + ".mkv");
    test::make_test_clip(reference, options);
    const fs::path output = folder / (std::string(c.name) + "-title.mkv");
    // 0.4 s at 25 fps: 10 pictures, the first black, 2 to 7 at full gain.
    const std::string report = to_json(media::convert::create_title_media(reference, picture, 32, 16, output, 0.4, 0.08,
                                                                          0.08, std::string("Card ") + c.name));
    EXPECT_EQ(report, "{\"schema\":\"title-media-v1\",\"status\":\"PASSED\",\"frames\":10,\"packets\":10,"
                      "\"streams\":1,\"duration_seconds\":0.4,\"silent_non_video_gap\":true}")
        << c.name;
    const std::string entries = "stream=codec_name,profile,width,height,pix_fmt,r_frame_rate,color_primaries,color_transfer,color_space";
    EXPECT_EQ(probed_video(output, entries), probed_video(reference, entries)) << c.name;
    EXPECT_EQ(test::probe_decoded_frame_count(output), 10) << c.name;
    EXPECT_EQ(test::run_ffprobe({"-v", "error", "-show_entries", "format_tags=veltrane_title,title", "-of",
                                 "default=nw=1", output.string()}),
              std::string("TAG:title=Card ") + c.name + "\nTAG:VELTRANE_TITLE=1\n")
        << c.name;
    if (c.codec == test::VideoCodec::h264) {
      // Black first, then the picture's grey (BT.601 limited range: 16 + 219 x 200 / 255).
      const std::vector<double> luma = test::probe_luma_averages(output);
      ASSERT_EQ(luma.size(), 10u);
      // Video black in limited range is 16, not 0. The picture has equal blue, green and red, so
      // its luma does not depend on the colour matrix: 16 + 219 x 200 / 255 is about 187.8. The
      // tolerances leave room for encoding loss.
      EXPECT_NEAR(luma[0], 16, 1.5);
      EXPECT_NEAR(luma[4], 16 + 219 * 200.0 / 255, 2);
      // Picture 9 is shown at 0.36 s, so 0.04 s of the 0.08 s fade-out are left and its gain is
      // 0.5. It must therefore be brighter than the first picture, whose gain is 0.
      EXPECT_GT(luma[9], luma[0]);
    }
  }
}

TEST(TitleCards, KeepEveryStreamOfTheReferenceEmpty) {
  const test::ScratchFolder folder;
  const fs::path picture = write_bgra(folder / "card.bgra", 16, 16, 0, 0, 255);
  test::ClipOptions options;
  options.frames = 5;
  options.audio = {track(test::AudioCodec::aac), track(test::AudioCodec::ac3)};
  options.subtitles = {{0, 100, "hello"}};
  options.title = "Recording";
  const fs::path reference = folder / "reference.mkv";
  test::make_test_clip(reference, options);
  const fs::path output = folder / "title.mkv";
  const std::string report =
      to_json(media::convert::create_title_media(reference, picture, 16, 16, output, 0.2, 0, 0, ""));
  EXPECT_EQ(core::json_string(report, "status"), "PASSED") << report;
  // 0.2 s at 25 fps are 5 pictures. The four streams are the video, two audio tracks and the
  // subtitle track, of which only the video gets packets.
  EXPECT_TRUE(contains(report, "\"frames\":5,\"packets\":5,\"streams\":4,")) << report;
  const auto streams = test::probe_streams(output);
  const auto reference_streams = test::probe_streams(reference);
  ASSERT_EQ(streams.size(), 4u);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    EXPECT_EQ(streams[i].codec_type, reference_streams[i].codec_type) << i;
    EXPECT_EQ(streams[i].codec_name, reference_streams[i].codec_name) << i;
    // The audio and subtitle tracks must exist without content, so that the card has the same
    // stream layout as the reference.
    EXPECT_EQ(streams[i].packets, i == 0 ? 5 : 0) << i;
  }
  // An empty description keeps the reference's own title.
  EXPECT_EQ(test::run_ffprobe({"-v", "error", "-show_entries", "format_tags=veltrane_title,title", "-of",
                               "default=nw=1", output.string()}),
            "TAG:title=Recording\nTAG:VELTRANE_TITLE=1\n");
}

TEST(TitleCards, FailuresLeaveTheOutputAsItWas) {
  const test::ScratchFolder folder;
  test::ClipOptions options;
  options.frames = 5;
  const fs::path reference = folder / "reference.mkv";
  test::make_test_clip(reference, options);
  test::ClipOptions cover_only;
  cover_only.video = test::VideoCodec::none;
  cover_only.audio = {track(test::AudioCodec::aac)};
  // This file's only video stream is its cover art, so it must be reported as having no video. It
  // does open as a reference, which separates this case from the missing file.
  cover_only.cover_art = true;
  const fs::path cover = folder / "cover.m4a";
  test::make_test_clip(cover, cover_only);
  const fs::path picture = write_bgra(folder / "card.bgra", 16, 16, 10, 20, 30);
  const std::string picture_bytes = stored(picture);
  // Hard links give the picture and the reference second names. Writing to one of them would
  // destroy an input, although the paths have nothing in common.
  fs::create_hard_link(picture, folder / "card-link.bgra");
  fs::create_hard_link(reference, folder / "reference-link.mkv");
  // The picture needs 16 x 16 x 4 = 1024 bytes. One byte less and one byte more are both refused,
  // so the size has to match exactly and surplus data is not ignored.
  const fs::path short_picture = folder.write("short.bgra", std::string(16 * 16 * 4 - 1, 'x'));
  const fs::path long_picture = folder.write("long.bgra", std::string(16 * 16 * 4 + 1, 'x'));
  const fs::path fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder / "folder");
  const fs::path existing = folder.write("existing.mkv", "keep me");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    fs::path reference, picture;
    int width, height;
    fs::path output;
    double duration, fade_in, fade_out;
    const char* error;
  };
  // The rows also pin the order of the checks. The 16384 x 16385 row points to a small file and
  // must still be called too large, so the dimensions are judged before the file size. The 1e300
  // row must be refused although the parameter check above accepts that duration, because no frame
  // count can hold it. The FIFO row has to end without waiting for a writer.
  const Case cases[] = {
      {reference, picture, 0, 16, existing, 1, 0, 0, "invalid title parameters"},
      {reference, picture, 16, -16, existing, 1, 0, 0, "invalid title parameters"},
      {reference, picture, 16, 16, existing, 0, 0, 0, "invalid title parameters"},
      {reference, picture, 16, 16, existing, 1, -1, 0, "invalid title parameters"},
      {reference, picture, 16, 16, existing, nan, 0, 0, "invalid title parameters"},
      {reference, picture, 16, 16, existing, 1, 0, nan, "invalid title parameters"},
      {reference, picture, 16, 16, existing, 1e300, 0, 0, "invalid title parameters"},
      {reference, picture, 16, 16, folder / "reference-link.mkv", 1, 0, 0, "reference and output must differ"},
      {reference, picture, 16, 16, folder / "REFERENCE.MKV", 1, 0, 0, "reference and output must differ"},
      {reference, picture, 16, 16, folder / "card-link.bgra", 1, 0, 0, "title image and output must differ"},
      {reference, picture, 16, 16, folder / "CARD.BGRA", 1, 0, 0, "title image and output must differ"},
      {reference, picture, 16384, 16385, existing, 1, 0, 0, "title image is too large"},
      {reference, short_picture, 16, 16, existing, 1, 0, 0, "BGRA title image size mismatch"},
      {reference, long_picture, 16, 16, existing, 1, 0, 0, "BGRA title image size mismatch"},
      {reference, folder / "folder", 16, 16, existing, 1, 0, 0, "BGRA title image size mismatch"},
      {reference, fifo, 16, 16, existing, 1, 0, 0, "BGRA title image size mismatch"},
      {folder / "missing.mkv", picture, 16, 16, existing, 1, 0, 0, "reference open failed"},
      {cover, picture, 16, 16, existing, 1, 0, 0, "reference video stream missing"},
      {reference, picture, 16, 16, folder / "folder", 1, 0, 0, "title header write failed"},
  };
  // Taken after all the fixtures exist, so the comparison after the last failure shows both
  // missing files and leftovers from any of the rows.
  const std::vector<std::string> entries = folder.entries();
  for (const Case& c : cases) {
    const std::string report = to_json(media::convert::create_title_media(
        c.reference, c.picture, c.width, c.height, c.output, c.duration, c.fade_in, c.fade_out, "card"));
    EXPECT_EQ(report, std::string("{\"schema\":\"title-media-v1\",\"status\":\"FAILED\",\"error\":\"") + c.error +
                          "\"}")
        << c.output;
  }
  // A clip that does not decode again (every read of it fails) is not delivered.
  media::ffmpeg::set_input_read_hook([&](const fs::path& input) { return input != reference; });
  const std::string undecodable =
      to_json(media::convert::create_title_media(reference, picture, 16, 16, existing, 0.2, 0, 0, "card"));
  // The hook is removed before the last run, which needs its own read-back to succeed.
  media::ffmpeg::set_input_read_hook({});
  // This failure has its own status, "FAILED VALIDATION", so it can be told from the refusals
  // above, where no finished clip existed.
  EXPECT_EQ(undecodable, "{\"schema\":\"title-media-v1\",\"status\":\"FAILED VALIDATION\",\"error\":\"title "
                         "decode or stream layout mismatch\"}");
  EXPECT_EQ(folder.entries(), entries);
  EXPECT_EQ(stored(existing), "keep me");
  EXPECT_EQ(stored(picture), picture_bytes);
  EXPECT_EQ(test::probe_decoded_frame_count(reference), 5);
  EXPECT_TRUE(fs::is_empty(folder / "folder"));
  // A passing card replaces the earlier file.
  const std::string passed =
      to_json(media::convert::create_title_media(reference, picture, 16, 16, existing, 0.2, 0, 0, "card"));
  EXPECT_EQ(core::json_string(passed, "status"), "PASSED") << passed;
  EXPECT_EQ(test::probe_decoded_frame_count(existing), 5);
}

}  // namespace
