/*
 * Checks which GPU scaling filter a frame format maps to and which inputs the scaler turns away.
 * The first test compares the filter name and argument string chosen for a pixel format and size.
 * The second passes unusable frames and sizes to scale and configure, then uses a shared check
 * that the scaler is still in its empty starting state. None of the frames carries a hardware
 * frames context, so no GPU is needed.
 */
#include <gtest/gtest.h>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/hardware_frame_scaler.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace veltrane::media {
namespace {

TEST(HardwareScaleFilter, ChoosesFilterAndArgumentsByFrameFormat) {
  const auto d3d11 = ffmpeg::hardware_scale_filter(AV_PIX_FMT_D3D11, 320, 180);
  ASSERT_TRUE(d3d11);
  EXPECT_EQ(d3d11->name, "scale_d3d11");
  EXPECT_EQ(d3d11->arguments, "width=320:height=180:format=nv12");
  const auto vulkan = ffmpeg::hardware_scale_filter(AV_PIX_FMT_VULKAN, 320, 180);
  ASSERT_TRUE(vulkan);
  EXPECT_EQ(vulkan->name, "scale_vulkan");
  EXPECT_EQ(vulkan->arguments, "w=320:h=180");
  // VAAPI is a hardware format too but has no filter here, and NV12 is refused as an input
  // although it is the D3D11 filter's output format.
  for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NONE}) {
    EXPECT_FALSE(ffmpeg::hardware_scale_filter(format, 320, 180)) << format;
  }
}

// The format is checked against -1, FFmpeg's AV_PIX_FMT_NONE, because 0 is a real format
// (YUV420P).
void expect_unconfigured(const ffmpeg::HardwareFrameScaler& scaler) {
  EXPECT_EQ(scaler.graph, nullptr);
  EXPECT_EQ(scaler.source, nullptr);
  EXPECT_EQ(scaler.scale_filter, nullptr);
  EXPECT_EQ(scaler.sink, nullptr);
  EXPECT_EQ(scaler.pixel_format, -1);
  EXPECT_EQ(scaler.target_width, 0);
  EXPECT_TRUE(scaler.filter_name.empty());
}

TEST(HardwareFrameScaler, RefusesWhatItCannotScaleOnTheGpu) {
  ffmpeg::FrameHandle system_frame(av_frame_alloc());
  system_frame->format = AV_PIX_FMT_YUV420P;
  system_frame->width = 64;
  system_frame->height = 64;
  ASSERT_GE(av_frame_get_buffer(system_frame.get(), 0), 0);
  // A hardware format without its frames context (nothing to scale on).
  ffmpeg::FrameHandle detached(av_frame_alloc());
  detached->format = AV_PIX_FMT_D3D11;
  detached->width = 64;
  detached->height = 64;
  ffmpeg::FrameHandle output(av_frame_alloc());

  struct Case {
    const char* name;
    const AVFrame* frame;
    AVFrame* output;
    int width;
    int height;
  };
  const Case cases[] = {
      {"frame in system memory", system_frame.get(), output.get(), 32, 32},
      {"null frame", nullptr, output.get(), 32, 32},
      {"null output", detached.get(), nullptr, 32, 32},
      {"hardware format without frames context", detached.get(), output.get(), 32, 32},
      {"zero width", detached.get(), output.get(), 0, 32},
      {"negative height", detached.get(), output.get(), 32, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scaler per case keeps state left by one refusal from affecting the next.
    ffmpeg::HardwareFrameScaler scaler;
    EXPECT_EQ(scaler.scale(c.frame, c.output, c.width, c.height), nullptr);
    expect_unconfigured(scaler);
  }

  // Two refusals in a row on one scaler must leave nothing behind either.
  ffmpeg::HardwareFrameScaler scaler;
  EXPECT_FALSE(scaler.configure(detached.get(), 32, 32));
  EXPECT_FALSE(scaler.configure(system_frame.get(), 32, 32));
  expect_unconfigured(scaler);
}

}  // namespace
}  // namespace veltrane::media
