/*
 * Encodes a short test pattern with several codecs and decodes the clips through
 * HardwareVideoDecoder, both in software and with a simulated GPU device. The fixture makes the
 * clips once per suite; a test opens one, gives its codec parameters to the decoder and, where
 * pictures matter, runs decode_all, which turns each picture into a comparable record with a
 * checksum. The simulation and the environment switch are each held by a scoped object that tests
 * create before calling open, since both decide which backend is chosen. The last test looks up
 * hardware decoders directly and needs no clip.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/hardware_decode_simulation.h"
#include "media/foundation/ffmpeg/hardware_video_decoder.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "tests/media/foundation/ffmpeg_clips.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hash.h>
#include <libavutil/imgutils.h>
}

namespace veltrane::media {
namespace {

using clips::ScratchFolder;
using clips::test_pattern;

// Pictures per clip. The software test expects this many records and the simulated device this
// many transfers, one for each picture.
constexpr int kFrames = 10;

// The name serves as both file name and trace label; the codec is what the demuxer must report for
// the finished clip.
struct ClipRecipe {
  const char* name;
  AVCodecID codec;
  std::vector<std::string> encoder;
};

// The fixture and the tests share this one list. Tests that need a single clip take front(), so
// moving another entry to the top changes the codec they run on.
const std::vector<ClipRecipe>& clip_recipes() {
  static const std::vector<ClipRecipe> recipes = {
      {"h264.mkv", AV_CODEC_ID_H264, {"-c:v", "libx264", "-preset", "superfast", "-bf", "2", "-g", "10"}},
      {"hevc.mkv",
       AV_CODEC_ID_HEVC,
       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:bframes=2:keyint=10"}},
      {"av1.mkv", AV_CODEC_ID_AV1, {"-c:v", "libaom-av1", "-cpu-used", "8", "-g", "10"}},
      {"vp9.webm", AV_CODEC_ID_VP9, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"}},
      {"mpeg2.mkv", AV_CODEC_ID_MPEG2VIDEO, {"-c:v", "mpeg2video", "-bf", "2", "-g", "10"}},
  };
  return recipes;
}

// One decoded picture as the frame index would see it.
struct FrameRecord {
  // Holds the decoder's best_effort_timestamp, not the frame's own pts, which may be unset.
  std::int64_t pts;
  int width;
  int height;
  int format;
  std::string checksum;
  // Compares every field, so two decodes match only if timestamps, sizes and pixel format agree as
  // well as the picture bytes.
  bool operator==(const FrameRecord&) const = default;
};

// Packs the planes with alignment 1 before hashing, so that row padding, which can differ between
// two frames with the same picture, stays out of the checksum. A 64x64 picture in 8-bit YUV 4:2:0
// packs to 64 * 64 * 3 / 2 = 6144 bytes.
std::string picture_checksum(const AVFrame* frame) {
  const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width,
                                            frame->height, 1);
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(size));
  av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize,
                          static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1);
  AVHashContext* hash = nullptr;
  av_hash_alloc(&hash, "MD5");
  av_hash_init(hash);
  av_hash_update(hash, packed.data(), packed.size());
  // Two hex digits per hash byte, plus the terminating zero.
  char text[AV_HASH_MAX_SIZE * 2 + 1];
  av_hash_final_hex(hash, reinterpret_cast<std::uint8_t*>(text), sizeof text);
  av_hash_freep(&hash);
  return text;
}

// Encodes the clips once for the whole suite; the tests only read them. The folder is a static
// pointer because gtest's suite hooks are static and run without a fixture object.
class ClipFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder();
    std::vector<clips::ClipOutput> outputs;
    for (const ClipRecipe& recipe : clip_recipes()) outputs.push_back({recipe.encoder, *folder_ / recipe.name});
    ASSERT_TRUE(clips::make_clips(test_pattern(64, 64, kFrames), outputs));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static std::filesystem::path clip_path(const ClipRecipe& recipe) { return *folder_ / recipe.name; }

  static ScratchFolder* folder_;
};
ScratchFolder* ClipFolder::folder_ = nullptr;

// The stream index stays -1 when the file can't be opened and becomes a negative FFmpeg error when
// there is no video stream, so a usable clip has an index of 0 or more.
struct OpenedClip {
  ffmpeg::FormatInputHandle input;
  int stream = -1;
};

OpenedClip open_clip(const std::filesystem::path& path) {
  OpenedClip clip;
  if (ffmpeg::open_local_input_with_streams(clip.input, path) >= 0) {
    clip.stream = av_find_best_stream(clip.input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  }
  return clip;
}

// Decodes the whole stream through the decoder's context, taking each picture
// through cpu_frame; nullopt when a transfer fails or decoding errs.
std::optional<std::vector<FrameRecord>> decode_all(ffmpeg::HardwareVideoDecoder& decoder, OpenedClip& clip) {
  // Both the clip and the decoder are at their end after a full run, so a second decode needs both
  // opened afresh.
  std::vector<FrameRecord> records;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  ffmpeg::FrameHandle scratch(av_frame_alloc());
  // Takes out all pictures the decoder has ready. EAGAIN means it wants another packet and EOF
  // that it is fully drained; both end the loop normally, while any other error makes the whole
  // decode fail.
  auto receive = [&]() -> bool {
    for (;;) {
      const int status = avcodec_receive_frame(decoder.context, frame.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
      if (status < 0) return false;
      // For a frame already in system memory cpu_frame returns that same frame, so picture may
      // point at frame and has to be used before the unref below.
      const AVFrame* picture = decoder.cpu_frame(frame.get(), scratch.get());
      if (picture == nullptr) return false;
      records.push_back({picture->best_effort_timestamp, picture->width, picture->height, picture->format,
                         picture_checksum(picture)});
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(clip.input.get(), packet.get()) >= 0) {
    if (packet->stream_index == clip.stream) {
      // Because receive() empties the decoder after each packet, a send has no reason to answer
      // EAGAIN, and an error here counts as a real failure.
      if (avcodec_send_packet(decoder.context, packet.get()) < 0) return std::nullopt;
      if (!receive()) return std::nullopt;
    }
    av_packet_unref(packet.get());
  }
  // The null packet starts draining. Without it, pictures held back for B-frame reordering would
  // be lost and the count would fall short of kFrames.
  if (avcodec_send_packet(decoder.context, nullptr) < 0 || !receive()) return std::nullopt;
  return records;
}

// Sets or unsets the switch for one scope and puts the former state back at the end. A null value
// unsets the variable, which is distinct from setting it to an empty string.
class EnvironmentValue {
 public:
  explicit EnvironmentValue(const char* value) {
    // Copied into a string, because setenv and unsetenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(kName)) previous_ = old;
    if (value != nullptr) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  ~EnvironmentValue() {
    if (previous_) {
      setenv(kName, previous_->c_str(), 1);
    } else {
      // Nothing was saved, so the variable was unset before and must be unset again, not left
      // empty.
      unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "VELTRANE_DISABLE_HARDWARE_DECODE";
  std::optional<std::string> previous_;
};

using HardwareVideoDecoderTest = ClipFolder;

// Hardware is allowed in these opens, yet the decoder must fall back to the given software decoder
// and keep no device or hardware format.
TEST_F(HardwareVideoDecoderTest, DecodesEveryCodecInSoftwareWithoutDevices) {
  EnvironmentValue unset(nullptr);
  for (const ClipRecipe& recipe : clip_recipes()) {
    SCOPED_TRACE(recipe.name);
    OpenedClip clip = open_clip(clip_path(recipe));
    ASSERT_GE(clip.stream, 0);
    const AVCodecParameters* parameters = clip.input->streams[clip.stream]->codecpar;
    ASSERT_EQ(parameters->codec_id, recipe.codec);

    ffmpeg::HardwareVideoDecoder decoder;
    ASSERT_TRUE(decoder.open(parameters, recipe.codec, ffmpeg::preferred_video_decoder(recipe.codec), true));
    // Neither Direct3D 11 nor Vulkan decoding exists on this platform's FFmpeg.
    EXPECT_EQ(decoder.backend, "software");
    EXPECT_FALSE(decoder.hardware_active);
    EXPECT_EQ(decoder.device, nullptr);
    EXPECT_EQ(decoder.hardware_format, AV_PIX_FMT_NONE);
    EXPECT_GE(decoder.context->thread_count, 1);
    EXPECT_LE(decoder.context->thread_count, 8);

    auto records = decode_all(decoder, clip);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), static_cast<std::size_t>(kFrames));
    for (std::size_t i = 0; i < records->size(); ++i) {
      EXPECT_EQ((*records)[i].width, 64);
      EXPECT_EQ((*records)[i].height, 64);
      // Clips with B-frames store their packets in decode order; rising timestamps show that the
      // pictures come out in display order.
      if (i > 0) {
        EXPECT_GT((*records)[i].pts, (*records)[i - 1].pts);
      }
    }
    EXPECT_FALSE(decoder.hardware_frame_copied);
  }
}

TEST_F(HardwareVideoDecoderTest, SimulatedDeviceDecodesTheSamePictures) {
  EnvironmentValue unset(nullptr);
  for (const ClipRecipe& recipe : clip_recipes()) {
    SCOPED_TRACE(recipe.name);
    const AVCodec* software = ffmpeg::preferred_video_decoder(recipe.codec);
    // The reference decode runs before this round's simulation is installed, and with hardware
    // disallowed.
    OpenedClip software_clip = open_clip(clip_path(recipe));
    ffmpeg::HardwareVideoDecoder software_decoder;
    ASSERT_TRUE(software_decoder.open(software_clip.input->streams[software_clip.stream]->codecpar,
                                      recipe.codec, software, false));
    auto expected = decode_all(software_decoder, software_clip);
    ASSERT_TRUE(expected.has_value());

    // Declared before the scoped object that takes it, so it outlives that object. The transfer
    // count is later read from this same variable.
    ffmpeg::HardwareDecodeSimulation simulation;
    simulation.device_opens = true;
    ffmpeg::ScopedHardwareDecodeSimulation installed(simulation);
    // Opened again because the reference decode has read the first clip to its end.
    OpenedClip hardware_clip = open_clip(clip_path(recipe));
    ffmpeg::HardwareVideoDecoder decoder;
    ASSERT_TRUE(decoder.open(hardware_clip.input->streams[hardware_clip.stream]->codecpar, recipe.codec,
                             software, true));
    EXPECT_EQ(decoder.backend, "d3d11va");
    EXPECT_TRUE(decoder.hardware_active);
    auto decoded = decode_all(decoder, hardware_clip);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, *expected);
    EXPECT_TRUE(decoder.hardware_frame_copied);
    EXPECT_EQ(simulation.transfers, kFrames);
  }
}

// Of these values only 1, true and TRUE turn hardware off, and they must match in full: True, or 1
// with a trailing space, leaves it on. The value changes between opens within one process, so the
// result of an earlier lookup can't be reused.
TEST_F(HardwareVideoDecoderTest, EnvironmentSwitchIsExact) {
  struct Case {
    const char* value;
    const char* backend;
  };
  const Case cases[] = {
      {"1", "software"},  {"true", "software"}, {"TRUE", "software"}, {"True", "d3d11va"},
      {"", "d3d11va"},    {"yes", "d3d11va"},   {"0", "d3d11va"},     {"1 ", "d3d11va"},
      {nullptr, "d3d11va"},
  };
  const ClipRecipe& recipe = clip_recipes().front();
  OpenedClip clip = open_clip(clip_path(recipe));
  const AVCodecParameters* parameters = clip.input->streams[clip.stream]->codecpar;
  ffmpeg::HardwareDecodeSimulation simulation;
  simulation.device_opens = true;
  ffmpeg::ScopedHardwareDecodeSimulation installed(simulation);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EnvironmentValue value(c.value);
    ffmpeg::HardwareVideoDecoder decoder;
    ASSERT_TRUE(decoder.open(parameters, recipe.codec, avcodec_find_decoder(recipe.codec), true));
    EXPECT_EQ(decoder.backend, c.backend);
    EXPECT_EQ(decoder.hardware_active, std::string(c.backend) != "software");
  }
}

// Covers the combinations of device, permission and software fallback. In these cases open fails
// when neither a device nor a software decoder can be used; a device that opens is enough by
// itself, even with a null software decoder.
TEST_F(HardwareVideoDecoderTest, OpenOutcomes) {
  EnvironmentValue unset(nullptr);
  const ClipRecipe& recipe = clip_recipes().front();
  OpenedClip clip = open_clip(clip_path(recipe));
  const AVCodecParameters* parameters = clip.input->streams[clip.stream]->codecpar;
  const AVCodec* software = avcodec_find_decoder(recipe.codec);

  struct Case {
    const char* name;
    bool simulate;
    bool device_opens;
    AVHWDeviceType device_type;
    bool try_hardware;
    bool give_software;
    bool opens;
    const char* backend;
  };
  const Case cases[] = {
      {"no hardware allowed, no software decoder", false, false, AV_HWDEVICE_TYPE_D3D11VA, false, false, false,
       "software"},
      {"devices fail, no software decoder", true, false, AV_HWDEVICE_TYPE_D3D11VA, true, false, false, "software"},
      {"devices fail, software decoder", true, false, AV_HWDEVICE_TYPE_D3D11VA, true, true, true, "software"},
      {"only vulkan opens", true, true, AV_HWDEVICE_TYPE_VULKAN, true, true, true, "vulkan"},
      {"d3d11 opens without software decoder", true, true, AV_HWDEVICE_TYPE_D3D11VA, true, false, true, "d3d11va"},
      {"device opens but hardware not allowed", true, true, AV_HWDEVICE_TYPE_D3D11VA, false, true, true,
       "software"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ffmpeg::HardwareDecodeSimulation simulation;
    simulation.device_opens = c.device_opens;
    simulation.device_type = c.device_type;
    // Optional, so that a case with simulate false runs without installing one. Locals are
    // destroyed in reverse order: the decoder first, then this object, then the simulation it was
    // given.
    std::optional<ffmpeg::ScopedHardwareDecodeSimulation> installed;
    if (c.simulate) installed.emplace(simulation);
    ffmpeg::HardwareVideoDecoder decoder;
    EXPECT_EQ(decoder.open(parameters, recipe.codec, c.give_software ? software : nullptr, c.try_hardware), c.opens);
    EXPECT_EQ(decoder.context != nullptr, c.opens);
    EXPECT_EQ(decoder.backend, c.backend);
    // A failed device attempt must not leave its flag or pixel format behind.
    if (!c.opens) {
      EXPECT_FALSE(decoder.hardware_active);
      EXPECT_EQ(decoder.hardware_format, AV_PIX_FMT_NONE);
    }
  }
}

TEST_F(HardwareVideoDecoderTest, FrameTransfersAndClose) {
  EnvironmentValue unset(nullptr);
  const ClipRecipe& recipe = clip_recipes().front();
  OpenedClip clip = open_clip(clip_path(recipe));
  const AVCodecParameters* parameters = clip.input->streams[clip.stream]->codecpar;

  ffmpeg::HardwareDecodeSimulation simulation;
  simulation.device_opens = true;
  // Lets three transfers succeed, so decode_all below records three pictures before cpu_frame
  // returns null and it gives up.
  simulation.transfers_before_failure = 3;
  ffmpeg::ScopedHardwareDecodeSimulation installed(simulation);
  ffmpeg::HardwareVideoDecoder decoder;
  ASSERT_TRUE(decoder.open(parameters, recipe.codec, nullptr, true));

  ffmpeg::FrameHandle system_frame(av_frame_alloc());
  system_frame->format = AV_PIX_FMT_RGB24;
  EXPECT_FALSE(decoder.is_hardware_frame(system_frame.get()));
  // A frame in system memory is handed back as it is, so no scratch frame is needed and the copied
  // flag stays false.
  EXPECT_EQ(decoder.cpu_frame(system_frame.get(), nullptr), system_frame.get());
  EXPECT_FALSE(decoder.hardware_frame_copied);
  EXPECT_EQ(decoder.cpu_frame(nullptr, nullptr), nullptr);

  ffmpeg::FrameHandle hardware_frame(av_frame_alloc());
  // Setting the format is enough for this frame to count as a hardware frame; it has no buffers or
  // frames context.
  hardware_frame->format = decoder.hardware_format;
  EXPECT_TRUE(decoder.is_hardware_frame(hardware_frame.get()));
  EXPECT_EQ(decoder.cpu_frame(hardware_frame.get(), nullptr), nullptr);
  // The flag is set although the call returned null, so it tells that a hardware frame was met,
  // not that its copy succeeded.
  EXPECT_TRUE(decoder.hardware_frame_copied);

  // The fourth transfer fails: callers see it as a failed hardware decode.
  EXPECT_FALSE(decode_all(decoder, clip).has_value());
  EXPECT_EQ(simulation.transfers, 3);

  decoder.close();
  EXPECT_EQ(decoder.context, nullptr);
  EXPECT_EQ(decoder.backend, "software");
  EXPECT_FALSE(decoder.hardware_active);
  EXPECT_FALSE(decoder.hardware_frame_copied);
  // After close the decoder no longer recognises the frame it accepted above.
  EXPECT_FALSE(decoder.is_hardware_frame(hardware_frame.get()));
  EXPECT_FALSE(decoder.is_hardware_frame(system_frame.get()));
}

TEST(FindHardwareDecoder, LooksForDeviceContextConfigurations) {
  // Debian's FFmpeg has VAAPI and VDPAU configurations but no Direct3D 11 or
  // Vulkan decoding.
  struct Case {
    AVCodecID codec;
    AVHWDeviceType type;
    const char* expected;  // null: none
  };
  const Case cases[] = {
      {AV_CODEC_ID_H264, AV_HWDEVICE_TYPE_VAAPI, "h264"},
      {AV_CODEC_ID_HEVC, AV_HWDEVICE_TYPE_VDPAU, "hevc"},
      {AV_CODEC_ID_H264, AV_HWDEVICE_TYPE_D3D11VA, nullptr},
      {AV_CODEC_ID_HEVC, AV_HWDEVICE_TYPE_VULKAN, nullptr},
      {AV_CODEC_ID_NONE, AV_HWDEVICE_TYPE_VAAPI, nullptr},
  };
  // A null expectation stands for a device type this FFmpeg can't decode with, or for a codec id
  // without a decoder.
  for (const Case& c : cases) {
    const AVCodec* decoder = ffmpeg::find_hardware_decoder(c.codec, c.type);
    if (c.expected == nullptr) {
      EXPECT_EQ(decoder, nullptr) << avcodec_get_name(c.codec);
    } else {
      ASSERT_NE(decoder, nullptr) << c.expected;
      EXPECT_STREQ(decoder->name, c.expected);
    }
  }
}

}  // namespace
}  // namespace veltrane::media
