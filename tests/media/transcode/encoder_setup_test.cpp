// Encoder choice and set-up on FFmpeg's real encoders, the transcode filter
// graph on pictures of a tiny clip, and the encoder capability report.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/transcode/encoder_capabilities.h"
#include "media/transcode/encoder_choice.h"
#include "media/transcode/transcode_filter_graph.h"
#include "media/transcode/video_encoder_open.h"
#include "tests/support/json_document.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

namespace veltrane::media {
namespace {

using test::ScratchFolder;

// Checks how a requested codec, backend and set of options become an opened encoder and a filter
// graph that feeds it. The first tests are tables over choice functions that open no codec. The
// fixture tests decode one small clip with decode_clip, hand its decoder to open_video_encoder
// through a VideoEncoderState, and then give the opened encoder and the state's pixel format to
// configure_filters; filter_all pushes the pictures through. That order matters, because the graph
// is built from the opened encoder. Many expected names depend on which encoders the linked FFmpeg
// has registered.
const char* format_name(AVPixelFormat format) {
  const char* name = av_get_pix_fmt_name(format);
  // FFmpeg returns null for AV_PIX_FMT_NONE, and the name is streamed into failure messages, so
  // null has to become real text here.
  return name != nullptr ? name : "none";
}

// A named hardware backend gives its own encoder or none: FFV1 on NVENC finds nothing although a
// software ffv1 exists. Only automatic goes on to software, as AV1 ending at libaom-av1 shows. The
// value 9 lies outside the named backends and is handled like software.
TEST(FindEncoder, PicksByBackendWithoutFallingBackFromHardware) {
  const struct {
    AVCodecID codec;
    transcode::VideoHardwareEncoder backend;
    const char* name;  // empty: none
  } cases[] = {
      // Vulkan has no H.264 encoder and QSV comes before NVENC.
      {AV_CODEC_ID_H264, transcode::VideoHardwareEncoder::automatic, "h264_qsv"},
      {AV_CODEC_ID_HEVC, transcode::VideoHardwareEncoder::nvenc, "hevc_nvenc"},
      {AV_CODEC_ID_MPEG2VIDEO, transcode::VideoHardwareEncoder::qsv, "mpeg2_qsv"},
      {AV_CODEC_ID_FFV1, transcode::VideoHardwareEncoder::nvenc, ""},
      {AV_CODEC_ID_AV1, transcode::VideoHardwareEncoder::qsv, ""},  // named, not registered
      {AV_CODEC_ID_FFV1, transcode::VideoHardwareEncoder::vulkan, ""},
      {AV_CODEC_ID_AV1, transcode::VideoHardwareEncoder::automatic, "libaom-av1"},
      {AV_CODEC_ID_FFV1, transcode::VideoHardwareEncoder::automatic, "ffv1"},
      {AV_CODEC_ID_H264, transcode::VideoHardwareEncoder::software, "libx264"},
      {AV_CODEC_ID_VP9, transcode::VideoHardwareEncoder::software, "libvpx-vp9"},
      {AV_CODEC_ID_PRORES, transcode::VideoHardwareEncoder::software, "prores_ks"},
      {AV_CODEC_ID_MPEG4, transcode::VideoHardwareEncoder::software, "mpeg4"},  // FFmpeg's default
      {AV_CODEC_ID_MPEG4, static_cast<transcode::VideoHardwareEncoder>(9), "mpeg4"},
  };
  for (const auto& c : cases) {
    // The marker text shows that a search without a result leaves the caller's name as it was, not
    // merely that it returns null.
    std::string name = "untouched";
    const AVCodec* encoder = transcode::find_encoder(c.codec, c.backend, name);
    // The label is built for the value 9 as well, so hardware_backend_name has to cope with a
    // value that has no name of its own.
    const std::string label =
        std::string(avcodec_get_name(c.codec)) + " " + transcode::hardware_backend_name(c.backend);
    if (*c.name == '\0') {
      EXPECT_EQ(encoder, nullptr) << label;
      EXPECT_EQ(name, "untouched") << label;
    } else {
      // Asserting ends the whole test here, because the next check reads through the pointer.
      ASSERT_NE(encoder, nullptr) << label;
      EXPECT_STREQ(encoder->name, c.name) << label;
      EXPECT_EQ(name, c.name) << label;
    }
  }
}

// With depth 0 a source format that the encoder lists is kept. A requested depth comes before the
// source: 8 turns a 10-bit source into YUV420P for libx265, and 10 turns NV12 into P010LE for
// h264_nvenc. For ffv1, depth 8 even gives up the 4:4:4 layout that depth 0 keeps.
TEST(SelectPixelFormat, FollowsTheEncodersOwnLists) {
  const struct {
    const char* encoder;
    AVPixelFormat source;
    // Zero means that no depth was requested.
    int depth;
    AVPixelFormat chosen;
  } cases[] = {
      {"libx265", AV_PIX_FMT_YUV420P10LE, 0, AV_PIX_FMT_YUV420P10LE},
      {"libx265", AV_PIX_FMT_YUV420P10LE, 8, AV_PIX_FMT_YUV420P},
      {"libx265", AV_PIX_FMT_YUV420P, 10, AV_PIX_FMT_YUV420P10LE},
      {"prores_ks", AV_PIX_FMT_YUV420P, 0, AV_PIX_FMT_YUV422P10LE},
      {"prores_ks", AV_PIX_FMT_YUV444P10LE, 0, AV_PIX_FMT_YUV444P10LE},
      {"h264_nvenc", AV_PIX_FMT_NV12, 10, AV_PIX_FMT_P010LE},
      {"h264_nvenc", AV_PIX_FMT_NV12, 0, AV_PIX_FMT_NV12},
      {"mpeg2video", AV_PIX_FMT_YUV420P10LE, 0, AV_PIX_FMT_YUV420P},
      {"ffv1", AV_PIX_FMT_YUV444P, 0, AV_PIX_FMT_YUV444P},
      {"ffv1", AV_PIX_FMT_YUV444P, 8, AV_PIX_FMT_YUV420P},
      // No 4:2:0 format at all: the encoder's first.
      {"png", AV_PIX_FMT_YUV420P, 0, AV_PIX_FMT_RGB24},
  };
  for (const auto& c : cases) {
    // Looking encoders up by name keeps find_encoder out of this test. Registration is enough,
    // because only the encoder's format list is read and nothing is opened, so h264_nvenc works
    // here without a device.
    const AVCodec* encoder = avcodec_find_encoder_by_name(c.encoder);
    ASSERT_NE(encoder, nullptr) << c.encoder;
    // Comparing names rather than enum values makes a failure readable.
    EXPECT_STREQ(format_name(transcode::select_pixel_format(encoder, c.source, c.depth)), format_name(c.chosen))
        << c.encoder << " " << format_name(c.source) << " depth " << c.depth;
  }
  // This refusal is why the prores_ks row above moves a YUV420P source to YUV422P10LE.
  EXPECT_FALSE(transcode::pixel_format_supported(avcodec_find_encoder_by_name("prores_ks"), AV_PIX_FMT_YUV420P));
  EXPECT_TRUE(transcode::pixel_format_supported(avcodec_find_encoder_by_name("h264_nvenc"), AV_PIX_FMT_P010LE));
}

// The table needs no device, so it runs on every machine; the checks after it hold only where no
// Vulkan device can be created. In the table, ProRes and FFV1 keep a 10-bit source even when depth
// 8 is asked for, while H.264 follows the requested depth in both directions.
TEST(VulkanFrames, ChoosesTheSoftwareFormatAndNeverPretendsADevice) {
  const struct {
    AVCodecID codec;
    AVPixelFormat source;
    int depth;
    AVPixelFormat chosen;
  } cases[] = {
      {AV_CODEC_ID_PRORES, AV_PIX_FMT_YUV444P10LE, 0, AV_PIX_FMT_YUV444P10LE},
      {AV_CODEC_ID_PRORES, AV_PIX_FMT_YUVA444P10LE, 8, AV_PIX_FMT_YUVA444P10LE},
      {AV_CODEC_ID_PRORES, AV_PIX_FMT_YUV420P, 10, AV_PIX_FMT_YUV422P10LE},
      {AV_CODEC_ID_FFV1, AV_PIX_FMT_GBRP10LE, 8, AV_PIX_FMT_GBRP10LE},
      {AV_CODEC_ID_FFV1, AV_PIX_FMT_YUV420P, 10, AV_PIX_FMT_YUV444P10LE},
      {AV_CODEC_ID_FFV1, AV_PIX_FMT_YUV420P, 0, AV_PIX_FMT_YUV444P},
      {AV_CODEC_ID_H264, AV_PIX_FMT_NV12, 10, AV_PIX_FMT_YUV420P10LE},
      {AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P10LE, 8, AV_PIX_FMT_YUV420P},
      {AV_CODEC_ID_HEVC, AV_PIX_FMT_NV12, 0, AV_PIX_FMT_NV12},
      {AV_CODEC_ID_HEVC, AV_PIX_FMT_VULKAN, 0, AV_PIX_FMT_YUV420P},
      {AV_CODEC_ID_HEVC, AV_PIX_FMT_NONE, 12, AV_PIX_FMT_YUV420P},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(format_name(transcode::vulkan_software_format(c.codec, c.source, c.depth)), format_name(c.chosen))
        << avcodec_get_name(c.codec) << " " << format_name(c.source) << " depth " << c.depth;

  AVBufferRef* probe = nullptr;
  // Creating a device is the only sure way to learn whether the machine has one. A negative result
  // leaves nothing to release.
  if (av_hwdevice_ctx_create(&probe, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0) >= 0) {
    // The probe's reference has to go before the skip, because GTEST_SKIP returns from the test at
    // once.
    av_buffer_unref(&probe);
    GTEST_SKIP() << "this machine has a Vulkan device";
  }
  // The context is filled in by hand and never opened, since setting up the frames comes before
  // opening an encoder.
  ffmpeg::CodecContextHandle encoder(avcodec_alloc_context3(avcodec_find_encoder_by_name("ffv1")));
  encoder->width = 64;
  encoder->height = 64;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  transcode::HardwareEncodeFrames frames;
  // A real format is set beforehand so that the check for AV_PIX_FMT_NONE below proves that a
  // failed call clears the field, rather than finding its initial value.
  frames.software_format = AV_PIX_FMT_YUV444P;
  // Just the sign is checked, because the error code for a missing device can differ between
  // machines.
  EXPECT_LT(transcode::configure_vulkan_frames(encoder.get(), AV_CODEC_ID_FFV1, AV_PIX_FMT_YUV420P, 8, frames), 0);
  EXPECT_EQ(frames.device, nullptr);
  EXPECT_EQ(frames.frames, nullptr);
  EXPECT_EQ(frames.software_format, AV_PIX_FMT_NONE);
  // After the failure the encoder context must be as it was, with no frames attached and its
  // software pixel format still set.
  EXPECT_EQ(encoder->hw_frames_ctx, nullptr);
  EXPECT_EQ(encoder->pix_fmt, AV_PIX_FMT_YUV420P);
}

// The size is the frame rate cut to a whole number, so 30000/1001 (29.97) gives 29 and 24000/1001
// gives 23. Ten frames a second gives 12, which shows a lower limit, and a rate with denominator
// zero still gives 25. FFV1 and ProRes get 1 whatever the rate.
TEST(TranscodeGop, IsAboutOneSecondAndOnePictureForIntraCodecs) {
  const struct {
    AVCodecID codec;
    AVRational rate;
    int gop;
  } cases[] = {
      {AV_CODEC_ID_H264, {30000, 1001}, 29}, {AV_CODEC_ID_HEVC, {24000, 1001}, 23},
      {AV_CODEC_ID_H264, {10, 1}, 12},       {AV_CODEC_ID_VP9, {50, 1}, 50},
      {AV_CODEC_ID_FFV1, {25, 1}, 1},        {AV_CODEC_ID_PRORES, {30000, 1001}, 1},
      {AV_CODEC_ID_H264, {25, 0}, 25},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transcode::transcode_gop_size(c.codec, c.rate), c.gop) << avcodec_get_name(c.codec) << " " << c.rate.num;
}

// A decoder opened on a tiny clip, and the pictures it decodes.
struct ClipDecoder {
  ffmpeg::FormatInputHandle input;
  ffmpeg::CodecContextHandle decoder;
  // Borrowed from input, which owns its streams, so it is valid only as long as input stays open.
  AVStream* stream = nullptr;
  // Each handle holds its own frame, so the pictures stay readable after the decoder has been
  // drained.
  std::vector<ffmpeg::FrameHandle> pictures;
};

// Decodes the whole clip into memory and returns the decoder still open, because the tests read
// and change its fields afterwards. Failures to open are thrown, which GoogleTest reports as a
// failed test, so callers need no check of their own.
ClipDecoder decode_clip(const std::filesystem::path& path) {
  ClipDecoder clip;
  // Stream information is read only after a successful open; the codec parameters used below rely
  // on it.
  if (ffmpeg::open_local_input(clip.input, path) < 0 || avformat_find_stream_info(clip.input.get(), nullptr) < 0)
    throw std::runtime_error("clip does not open");
  // The decoder argument is null because the decoder is picked separately below; only the stream
  // index is wanted from this call.
  const int index = av_find_best_stream(clip.input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) throw std::runtime_error("clip has no video");
  clip.stream = clip.input->streams[index];
  const AVCodec* codec = ffmpeg::preferred_video_decoder(clip.stream->codecpar->codec_id);
  clip.decoder.reset(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(clip.decoder.get(), clip.stream->codecpar);
  // Tells the decoder the unit of the packets' timestamps. It has to be set before the decoder is
  // opened.
  clip.decoder->pkt_timebase = clip.stream->time_base;
  if (avcodec_open2(clip.decoder.get(), codec, nullptr) < 0) throw std::runtime_error("decoder does not open");

  ffmpeg::PacketHandle packet(av_packet_alloc());
  // Takes pictures until the decoder returns a negative code, which covers both "needs more input"
  // and "end of stream". A new frame is allocated each time because the previous one has been
  // moved into the list.
  auto receive = [&] {
    for (;;) {
      ffmpeg::FrameHandle picture(av_frame_alloc());
      if (avcodec_receive_frame(clip.decoder.get(), picture.get()) < 0) return;
      clip.pictures.push_back(std::move(picture));
    }
  };
  while (av_read_frame(clip.input.get(), packet.get()) >= 0) {
    // Packets of other streams are read and dropped, since this decoder was set up for one stream
    // only.
    if (packet->stream_index == index) avcodec_send_packet(clip.decoder.get(), packet.get());
    // Every av_read_frame call hands over a new reference, so the old one has to be released
    // before the packet is reused, also for packets that were not sent.
    av_packet_unref(packet.get());
    // Emptying the decoder after each packet keeps it ready for the next; with its output full it
    // would refuse further packets.
    receive();
  }
  // A null packet starts draining. Without it, pictures the decoder still holds back would be
  // missing and the count of 10 could not be relied on.
  avcodec_send_packet(clip.decoder.get(), nullptr);
  receive();
  return clip;
}

// The clip is written once for the whole suite and decoded anew by each test, so a test may change
// its decoder's fields without disturbing the others.
class TranscodeEncoderSetup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder;
    test::ClipOptions options;
    // 96 by 64 is a 3:2 picture, and the expected sizes rest on that: a requested width of 50 asks
    // for a height of 33.3, which comes out as the even 34.
    options.width = 96;
    options.height = 64;
    options.frames = 10;
    test::make_test_clip(*folder_ / "clip.mkv", options);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static ScratchFolder* folder_;
};

ScratchFolder* TranscodeEncoderSetup::folder_ = nullptr;

// What an opened encoder is checked for; unset members are not checked.
struct EncoderExpectation {
  // Width and height are compared for every row, so each row has to give them, even when it is
  // about something else.
  int width = 0;
  int height = 0;
  // A denominator of zero marks a fraction as unset, here and in aspect.
  AVRational rate{0, 0};
  AVRational aspect{0, 0};
  // Minus one means unset, which leaves zero free as an expected value: the first row expects a
  // maximum rate of 0.
  std::int64_t bit_rate = -1;
  std::int64_t max_rate = -1;
  int gop = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  const char* name = nullptr;
};

// Each row edits fresh default options and state, opens a software encoder and compares the fields
// that the row sets. The last checks of the loop apply to every row.
TEST_F(TranscodeEncoderSetup, OpensTheEncoderTheOptionsDescribe) {
  ClipDecoder clip = decode_clip(*folder_ / "clip.mkv");
  // The muxer is allocated but never writes anything. It is there so that the encoder set-up can
  // see what the container asks for.
  AVFormatContext* muxer = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&muxer, nullptr, "matroska", nullptr), 0);
  // Frees the muxer on every way out, including an assertion that ends the test early.
  const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> output(muxer, avformat_free_context);

  using Edit = std::function<void(transcode::VideoTransformOptions&, transcode::VideoEncoderState&)>;
  const struct {
    const char* name;
    Edit edit;
    EncoderExpectation expected;
  } cases[] = {
      {"decoded size and rate, the rate rule's floor",
       [](transcode::VideoTransformOptions&, transcode::VideoEncoderState&) {},
       {96, 64, {25, 1}, {0, 0}, 250000, 0, 25, AV_PIX_FMT_YUV420P, "libx264"}},
      {"one requested side, the other from the aspect",
       [](transcode::VideoTransformOptions& o, transcode::VideoEncoderState&) { o.width = 50; },
       {50, 34}},
      {"odd sides lose one",
       [](transcode::VideoTransformOptions& o, transcode::VideoEncoderState&) {
         // In 4:2:0 one chroma sample covers two by two pixels, so both sides have to be even: 51
         // by 33 becomes 50 by 32.
         o.width = 51;
         o.height = 33;
       },
       {50, 32}},
      {"output rate, its time base and GOP",
       [](transcode::VideoTransformOptions&, transcode::VideoEncoderState& s) {
         // This rate reaches three fields: the frame rate, its inverse 1001/30000 as time base,
         // and a GOP of 29.
         s.output_frame_rate = {30000, 1001};
       },
       {96, 64, {30000, 1001}, {0, 0}, -1, -1, 29}},
      {"display aspect on an anamorphic size",
       [](transcode::VideoTransformOptions& o, transcode::VideoEncoderState&) {
         // The sample aspect is the display aspect divided by the size's own ratio: 16:9 over
         // 1440:1080, which is 4:3, gives 4:3.
         o.aspect = "16:9";
         o.width = 1440;
         o.height = 1080;
       },
       {1440, 1080, {0, 0}, {4, 3}}},
      {"an aspect out of range keeps the decoder's",
       [](transcode::VideoTransformOptions& o, transcode::VideoEncoderState&) { o.aspect = "16:0"; },
       {96, 64, {0, 0}, {3, 2}}},
      {"bit rates past the 32-bit range",
       [](transcode::VideoTransformOptions& o, transcode::VideoEncoderState&) {
         // 3000000 kbit/s is 3000000000 bit/s, more than the 2147483647 that a signed 32-bit
         // integer holds, so the multiplication by 1000 has to be done in 64 bits.
         o.bitrate_kbps = 3000000;
         o.max_bitrate_kbps = 2500000;
       },
       {96, 64, {0, 0}, {0, 0}, 3000000000, 2500000000}},
      {"ten bits for HEVC",
       [](transcode::VideoTransformOptions& o, transcode::VideoEncoderState& s) {
         o.bit_depth = 10;
         s.target_codec = AV_CODEC_ID_HEVC;
       },
       {96, 64, {0, 0}, {0, 0}, -1, -1, 0, AV_PIX_FMT_YUV420P10LE, "libx265"}},
      {"ProRes pictures are all key pictures",
       [](transcode::VideoTransformOptions&, transcode::VideoEncoderState& s) { s.target_codec = AV_CODEC_ID_PRORES; },
       {96, 64, {0, 0}, {0, 0}, -1, -1, 1, AV_PIX_FMT_YUV422P10LE, "prores_ks"}},
  };
  for (const auto& c : cases) {
    // Set again for each row because all rows share one decoder. The row with the aspect 16:0
    // expects exactly this 3:2 back.
    clip.decoder->sample_aspect_ratio = {3, 2};
    transcode::VideoTransformOptions options;
    transcode::VideoEncoderState state;
    state.target_codec = AV_CODEC_ID_H264;
    // The state holds plain pointers to the options, decoder and muxer, so all three have to
    // outlive it; options is declared first for that reason.
    state.options = &options;
    state.decoder = clip.decoder.get();
    state.output = output.get();
    // The edit runs after the defaults, so a row can replace the H.264 target as well as the
    // options.
    c.edit(options, state);
    // Asserted rather than expected, because the lines below read through state.encoder.
    ASSERT_EQ(transcode::open_video_encoder(state, transcode::VideoHardwareEncoder::software), 0) << c.name;
    const AVCodecContext& encoder = *state.encoder;
    const EncoderExpectation& e = c.expected;
    EXPECT_EQ(encoder.width, e.width) << c.name;
    EXPECT_EQ(encoder.height, e.height) << c.name;
    if (e.rate.den != 0) {
      // av_cmp_q compares values, so an equal fraction in other terms also passes.
      EXPECT_EQ(av_cmp_q(encoder.framerate, e.rate), 0) << c.name;
      // One tick of the encoder's clock lasts one picture, which the graph test further down
      // relies on.
      EXPECT_EQ(av_cmp_q(encoder.time_base, av_inv_q(e.rate)), 0) << c.name;
    }
    if (e.aspect.den != 0) {
      EXPECT_EQ(av_cmp_q(encoder.sample_aspect_ratio, e.aspect), 0) << c.name;
    }
    if (e.bit_rate >= 0) {
      EXPECT_EQ(encoder.bit_rate, e.bit_rate) << c.name;
    }
    if (e.max_rate >= 0) {
      EXPECT_EQ(encoder.rc_max_rate, e.max_rate) << c.name;
    }
    if (e.gop != 0) {
      EXPECT_EQ(encoder.gop_size, e.gop) << c.name;
    }
    if (e.format != AV_PIX_FMT_NONE) {
      // The format is read from the state, the same field that the graph test passes to
      // configure_filters.
      EXPECT_STREQ(format_name(state.pixel_format), format_name(e.format)) << c.name;
    }
    if (e.name != nullptr) {
      EXPECT_EQ(state.encoder_name, e.name) << c.name;
    }
    // Without B pictures the encoder puts out pictures in the order they are shown.
    EXPECT_EQ(encoder.max_b_frames, 0) << c.name;
    EXPECT_NE(encoder.flags & AV_CODEC_FLAG_GLOBAL_HEADER, 0) << c.name << ": Matroska asks for global headers";
    EXPECT_EQ(state.backend_used, transcode::VideoHardwareEncoder::software) << c.name;
  }
}

// One state goes through three attempts in turn: a success, a codec the backend lacks, and an
// impossible size. The later checks depend on what the first attempt left behind.
TEST_F(TranscodeEncoderSetup, CarriesColourAndProfileAndReportsWhatCannotOpen) {
  ClipDecoder clip = decode_clip(*folder_ / "clip.mkv");
  // The values are put on the decoder by hand, so the checks do not depend on what the clip's own
  // stream says about colour.
  clip.decoder->color_primaries = AVCOL_PRI_BT709;
  clip.decoder->color_trc = AVCOL_TRC_BT709;
  clip.decoder->colorspace = AVCOL_SPC_BT709;
  clip.decoder->color_range = AVCOL_RANGE_MPEG;
  clip.decoder->chroma_sample_location = AVCHROMA_LOC_TOPLEFT;

  transcode::VideoTransformOptions options;
  options.bit_depth = 10;
  transcode::VideoEncoderState state;
  state.target_codec = AV_CODEC_ID_HEVC;
  state.options = &options;
  state.decoder = clip.decoder.get();
  // state.output stays null in this test, which is what the check for absent global headers below
  // relies on.
  ASSERT_EQ(transcode::open_video_encoder(state, transcode::VideoHardwareEncoder::software), 0);
  EXPECT_EQ(state.encoder->color_primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(state.encoder->color_trc, AVCOL_TRC_BT709);
  EXPECT_EQ(state.encoder->colorspace, AVCOL_SPC_BT709);
  EXPECT_EQ(state.encoder->color_range, AVCOL_RANGE_MPEG);
  EXPECT_EQ(state.encoder->chroma_sample_location, AVCHROMA_LOC_TOPLEFT);
  std::uint8_t* profile = nullptr;
  // The profile is an option of the encoder's private data, not a field of the context. av_opt_get
  // returns an allocated string, which the caller has to release with av_free.
  ASSERT_GE(av_opt_get(state.encoder->priv_data, "profile", 0, &profile), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(profile), "main10");
  av_free(profile);
  EXPECT_EQ(state.encoder->flags & AV_CODEC_FLAG_GLOBAL_HEADER, 0) << "no muxer, no global headers";

  // A failed attempt frees the earlier encoder and names nothing new.
  state.target_codec = AV_CODEC_ID_FFV1;
  // No NVENC encoder exists for FFV1, so the search fails before anything is opened, and the exact
  // code is known.
  EXPECT_EQ(transcode::open_video_encoder(state, transcode::VideoHardwareEncoder::nvenc), AVERROR_ENCODER_NOT_FOUND);
  EXPECT_EQ(state.encoder, nullptr);
  // The name still comes from the HEVC success, in line with find_encoder leaving its name
  // argument alone when it finds nothing.
  EXPECT_EQ(state.encoder_name, "libx265");

  // The depth goes back to zero so that the size is the only unusual thing about this last
  // attempt.
  options.bit_depth = 0;
  // This is the largest signed 32-bit value, so working out the height from it must not overflow.
  // Any negative result will do, whichever step refuses the size.
  options.width = 2147483647;
  state.target_codec = AV_CODEC_ID_H264;
  EXPECT_LT(transcode::open_video_encoder(state, transcode::VideoHardwareEncoder::software), 0);
}

// Every picture of the clip through a configured graph; the pictures out.
std::vector<ffmpeg::FrameHandle> filter_all(transcode::FilterGraph& graph, const ClipDecoder& clip) {
  std::vector<ffmpeg::FrameHandle> out;
  // Empties the sink until it returns a negative code, meaning that it either needs more input or
  // has ended.
  auto drain = [&] {
    for (;;) {
      ffmpeg::FrameHandle picture(av_frame_alloc());
      if (av_buffersink_get_frame(graph.sink, picture.get()) < 0) return;
      out.push_back(std::move(picture));
    }
  };
  // The decoded timestamps are replaced by 0, 1, 2 and so on, which fits the time base of 1/25
  // that the caller gives to configure_filters.
  std::int64_t pts = 0;
  for (const ffmpeg::FrameHandle& decoded : clip.pictures) {
    // The clone shares the picture data but has its own timestamp. The buffer source takes over
    // the reference it is given, so passing the original would empty the clip's picture for the
    // next case.
    ffmpeg::FrameHandle copy(av_frame_clone(decoded.get()));
    copy->pts = pts++;
    EXPECT_GE(av_buffersrc_add_frame(graph.source, copy.get()), 0);
    drain();
  }
  // A null frame marks the end of the stream. Filters that wait for a following picture release
  // their last ones only then.
  EXPECT_GE(av_buffersrc_add_frame(graph.source, nullptr), 0);
  drain();
  return out;
}

// Runs the same ten pictures through a new graph for each set of options and checks count, size,
// format and timing against the encoder opened with those options.
TEST_F(TranscodeEncoderSetup, GraphHandsTheEncoderPicturesOfItsSizeAndRate) {
  const ClipDecoder clip = decode_clip(*folder_ / "clip.mkv");
  ASSERT_EQ(clip.pictures.size(), 10u);
  const AVRational stream_rate{25, 1};
  const AVRational time_base{1, 25};

  const struct {
    const char* name;
    std::function<void(transcode::VideoTransformOptions&)> edit;
    std::size_t pictures;
  } cases[] = {
      {"defaults", [](transcode::VideoTransformOptions&) {}, 10},
      {"one side requested", [](transcode::VideoTransformOptions& o) { o.width = 50; }, 10},
      {"bob doubles the pictures and the rate", [](transcode::VideoTransformOptions& o) { o.deinterlace = "Bob"; }, 20},
      // These pictures state no duration: the rate conversion ends at the
      // start of the last one, 9 periods of 25 fps.
      {"twice the rate", [](transcode::VideoTransformOptions& o) { o.frame_rate = "50"; }, 18},
      {"fades and an aspect",
       [](transcode::VideoTransformOptions& o) {
         // A tenth of a second is 2.5 picture periods at 25 fps. Fades change how pictures look,
         // not how many there are, so ten are still expected.
         o.fade_in_seconds = 0.1;
         o.fade_out_seconds = 0.1;
         o.aspect = "4:3";
       },
       10},
  };
  for (const auto& c : cases) {
    transcode::VideoTransformOptions options;
    c.edit(options);
    transcode::VideoEncoderState state;
    state.target_codec = AV_CODEC_ID_H264;
    state.options = &options;
    state.decoder = clip.decoder.get();
    // The rate has to be known before the encoder opens, since its time base is derived from it.
    // If doubling by Bob were left out here, two pictures would land on one encoder tick.
    state.output_frame_rate = transcode::output_frame_rate(stream_rate, options);
    ASSERT_EQ(transcode::open_video_encoder(state, transcode::VideoHardwareEncoder::software), 0) << c.name;

    transcode::FilterGraph graph;
    std::string error;
    ASSERT_TRUE(transcode::configure_filters(graph, *clip.decoder, *state.encoder, state.pixel_format, time_base,
                                             stream_rate, options, error, clip.pictures.front()->format,
                                             clip.pictures.size()))
        << c.name << ": " << error;
    // Timestamps leaving the graph count in the sink's own time base, which need not be the 1/25
    // that went in.
    const AVRational sink_base = av_buffersink_get_time_base(graph.sink);
    const std::vector<ffmpeg::FrameHandle> out = filter_all(graph, clip);
    ASSERT_EQ(out.size(), c.pictures) << c.name;
    // Starting at minus one makes the first picture land on tick 0.
    std::int64_t previous = -1;
    for (const ffmpeg::FrameHandle& picture : out) {
      EXPECT_EQ(picture->width, state.encoder->width) << c.name;
      EXPECT_EQ(picture->height, state.encoder->height) << c.name;
      EXPECT_EQ(picture->format, state.pixel_format) << c.name;
      // Each picture on its own encoder tick.
      const std::int64_t tick = av_rescale_q(picture->pts, sink_base, state.encoder->time_base);
      // Ticks have to follow one another without gap or repeat: with Bob the encoder counts in
      // 1/50 s, and the twenty pictures take ticks 0 to 19.
      EXPECT_EQ(tick, previous + 1) << c.name;
      previous = tick;
    }
  }
}

// The encoder is opened once with valid options, so each failure below comes from the graph alone.
// The rows change the frame rate text or the pixel format, and the whole message is compared.
TEST_F(TranscodeEncoderSetup, GraphFailuresSayWhatFailed) {
  const ClipDecoder clip = decode_clip(*folder_ / "clip.mkv");
  transcode::VideoTransformOptions options;
  transcode::VideoEncoderState state;
  state.target_codec = AV_CODEC_ID_H264;
  state.options = &options;
  state.decoder = clip.decoder.get();
  ASSERT_EQ(transcode::open_video_encoder(state, transcode::VideoHardwareEncoder::software), 0);

  const struct {
    // The comma in the second row's text separates filters in an FFmpeg graph description; the row
    // expects the same refusal as for a rate of 0. "No Change" is an accepted rate, which leaves
    // the missing format as that row's only cause.
    const char* frame_rate;
    AVPixelFormat format;
    const char* error;
  } cases[] = {
      {"0", AV_PIX_FMT_YUV420P, "video filter graph failed: Invalid argument"},
      {"abc,drawtext=text=x", AV_PIX_FMT_YUV420P, "video filter graph failed: Invalid argument"},
      {"No Change", AV_PIX_FMT_NONE, "encoder pixel format is unavailable"},
  };
  for (const auto& c : cases) {
    options.frame_rate = c.frame_rate;
    transcode::FilterGraph graph;
    std::string error;
    // The -1 is the value of AV_PIX_FMT_NONE, given where the previous test passes the first
    // picture's format.
    EXPECT_FALSE(transcode::configure_filters(graph, *clip.decoder, *state.encoder, c.format, {1, 25}, {25, 1}, options,
                                              error, -1, 10))
        << c.frame_rate;
    EXPECT_EQ(error, c.error) << c.frame_rate;
  }
}

TEST(VideoEncoderCapabilities, ReportsEveryCodecAndBackendAsThisBuildOffersThem) {
  // This build: QSV and NVENC encoders registered without their devices,
  // no AMF, no Vulkan encoders, no AV1 hardware encoders.
  const struct {
    const char* codec;
    const char* backend;
    // Empty where no encoder is named for the pair. A name alone promises nothing: h264_amf is
    // listed but not registered.
    const char* name;
    // Registered means that FFmpeg knows the encoder, available that it can be used here. The QSV
    // rows are registered yet unavailable because the device is missing.
    bool registered;
    bool available;
  } rows[] = {
      {"mpeg2", "software", "mpeg2video", true, true}, {"mpeg2", "qsv", "mpeg2_qsv", true, false},
      {"mpeg2", "nvenc", "", false, false},            {"mpeg2", "amf", "", false, false},
      {"mpeg2", "vulkan", "", false, false},           {"h264", "software", "libx264", true, true},
      {"h264", "qsv", "h264_qsv", true, false},        {"h264", "nvenc", "h264_nvenc", true, false},
      {"h264", "amf", "h264_amf", false, false},       {"h264", "vulkan", "", false, false},
      {"hevc", "software", "libx265", true, true},     {"hevc", "qsv", "hevc_qsv", true, false},
      {"hevc", "nvenc", "hevc_nvenc", true, false},    {"hevc", "amf", "hevc_amf", false, false},
      {"hevc", "vulkan", "", false, false},            {"av1", "software", "libaom-av1", true, true},
      {"av1", "qsv", "av1_qsv", false, false},         {"av1", "nvenc", "av1_nvenc", false, false},
      {"av1", "amf", "av1_amf", false, false},         {"av1", "vulkan", "", false, false},
      {"vp9", "software", "libvpx-vp9", true, true},   {"vp9", "qsv", "", false, false},
      {"vp9", "nvenc", "", false, false},              {"vp9", "amf", "", false, false},
      {"vp9", "vulkan", "", false, false},             {"ffv1", "software", "ffv1", true, true},
      {"ffv1", "qsv", "", false, false},               {"ffv1", "nvenc", "", false, false},
      {"ffv1", "amf", "", false, false},               {"ffv1", "vulkan", "ffv1_vulkan", false, false},
      {"prores", "software", "prores_ks", true, true}, {"prores", "qsv", "", false, false},
      {"prores", "nvenc", "", false, false},           {"prores", "amf", "", false, false},
      {"prores", "vulkan", "prores_ks_vulkan", false, false},
  };
  // The report is compared as text, so key order, row order and the absence of spaces all count.
  // Its status is PASSED although many rows are unavailable.
  std::string expected = "{\"schema\":\"video-encoder-capabilities-v1\",\"status\":\"PASSED\",\"encoders\":[";
  for (const auto& row : rows) {
    // Comparing addresses finds the first row, the only one without a comma before it.
    if (&row != rows) expected += ',';
    expected += std::string("{\"codec\":\"") + row.codec + "\",\"backend\":\"" + row.backend + "\",\"name\":\"" +
                row.name + "\",\"registered\":" + (row.registered ? "true" : "false") +
                ",\"available\":" + (row.available ? "true" : "false") + "}";
  }
  expected += "]}";
  EXPECT_EQ(to_json(transcode::video_encoder_capabilities_report()), expected);
}

}  // namespace
}  // namespace veltrane::media
