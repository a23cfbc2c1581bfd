// The GPU preview exchange on the software adapter: stand-in decoder frames
// through the exporter into a shared texture, a presenter on a display
// thread taking them out, the acknowledgement events, and the decode
// benchmarks' sink.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/hardware_video_decoder.h"
#include "media/preview/decode_benchmark_sink.h"
#include "media/preview/gpu_preview_acknowledgement.h"
#include "media/preview/gpu_preview_exporter.h"
#include "media/preview/gpu_preview_presenter.h"
#include "media/preview/picture_types.h"
#include "media/preview/preview_stream.h"
#include "platform/gpu_texture.h"
#include "platform/named_event.h"
#include "platform/object_names.h"

using veltrane::core::GpuPreview;
using veltrane::core::PreviewFrame;
using veltrane::media::ffmpeg::FrameHandle;
using veltrane::media::preview::GpuPreviewAcknowledgement;
using veltrane::media::preview::GpuPreviewExporter;
using veltrane::media::preview::GpuPreviewPresenter;
using veltrane::platform::DecoderTexture;
using veltrane::platform::SharedTexture;

namespace {

using Yuv = std::array<std::uint8_t, 3>;

// Every texture in these tests comes from this one software device, so exporter, presenter and
// helpers all work on the same adapter.
const veltrane::platform::GpuDevice& device() { return veltrane::platform::software_gpu_device(); }

// Each entry of slices fills one slice of the texture array with one colour, so the colour that
// comes out tells which slice was read.
DecoderTexture flat_texture(int width, int height, std::vector<Yuv> slices,
                            DecoderTexture::Format format = DecoderTexture::Format::nv12) {
  return veltrane::platform::make_flat_decoder_texture(device(), format, width, height, slices);
}

// The defaults describe a frame the exporter accepts. A case lists only the leading members up to
// the one it changes, and the rest keep these values.
struct FrameLook {
  AVColorSpace matrix = AVCOL_SPC_BT709;
  AVColorRange range = AVCOL_RANGE_MPEG;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_BT709;
  AVColorPrimaries primaries = AVCOL_PRI_BT709;
  bool interlaced = false;
};

// A frame "in video memory": the decoder texture and the slice in its first
// two data pointers, as FFmpeg's D3D11 frames carry them.
FrameHandle d3d11_frame(const DecoderTexture& texture, std::intptr_t slice, const FrameLook& look = {}) {
  // The frame only points at the texture and does not own it, so the texture must outlive every
  // use of the frame. The slice travels as an integer stored in a pointer and must never be
  // dereferenced.
  FrameHandle frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_D3D11;
  frame->width = texture.width;
  frame->height = texture.height;
  frame->data[0] = reinterpret_cast<std::uint8_t*>(const_cast<DecoderTexture*>(&texture));
  frame->data[1] = reinterpret_cast<std::uint8_t*>(slice);
  frame->colorspace = look.matrix;
  frame->color_range = look.range;
  frame->color_trc = look.transfer;
  frame->color_primaries = look.primaries;
  frame->interlaced_frame = look.interlaced ? 1 : 0;
  // The stream picture test reads this back as picture type 'I'.
  frame->pict_type = AV_PICTURE_TYPE_I;
  return frame;
}

// A presenter's receive and readback on a thread of its own, as the display
// process would do them.
struct DisplayTake {
  // The readback is taken whether or not the receive succeeded, so pixels may hold an earlier
  // picture when received is false; check received first.
  bool received = false;
  std::string error;
  std::vector<std::uint8_t> pixels;
};

DisplayTake take_on_display(GpuPreviewPresenter& presenter, const GpuPreview& preview) {
  // The join before the return makes the captured references valid for the thread's whole life. It
  // also means that the presenter is used by one thread at a time, so it needs no lock here.
  DisplayTake take;
  std::thread display([&] {
    take.received = presenter.receive(preview);
    take.error = presenter.error();
    take.pixels = presenter.diagnostic_readback();
  });
  display.join();
  return take;
}

// Clamping comes before rounding and the cast, so a result such as -3.2 becomes 0 instead of
// wrapping to a high byte.
std::uint8_t clamp_byte(double value) { return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0))); }

// BGRA of a YCbCr sample by the matrix's formulas, full-range RGB out.
std::array<std::uint8_t, 3> expected_bgr(const Yuv& yuv, bool bt709, bool full_range) {
  // This works on a 0 to 255 scale. For {150, 110, 170} in full-range BT.709, cb is -18 and cr is
  // 42, so red is 150 + 1.5748 * 42 = 216, blue is 117 and green, solved from the luma sum, is
  // 134.
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  const double kg = 1 - kr - kb;
  const double y = full_range ? yuv[0] : (yuv[0] - 16) * 255.0 / 219;
  const double cb = full_range ? yuv[1] - 128.0 : (yuv[1] - 128) * 255.0 / 224;
  const double cr = full_range ? yuv[2] - 128.0 : (yuv[2] - 128) * 255.0 / 224;
  const double r = y + 2 * (1 - kr) * cr;
  const double b = y + 2 * (1 - kb) * cb;
  const double g = (y - kr * r - kb * b) / kg;
  // The order is blue, green, red, matching the first three bytes of a BGRA pixel.
  return {clamp_byte(b), clamp_byte(g), clamp_byte(r)};
}

GpuPreview descriptor_of(const SharedTexture& texture) {
  // The members are handle, adapter low part, adapter high part, width and height. Adapter 1 / 0
  // is the software adapter, the same pair the exporter writes into its pictures.
  return {texture.handle(), 1, 0, texture.width(), texture.height()};
}

// A producer's picture: the texture filled with one BGRA colour and handed over under key 1.
void produce(SharedTexture& texture, std::array<std::uint8_t, 4> bgra) {
  // The key works as a baton: the producer takes the texture under key 0 and hands it over under
  // key 1, and a successful receive gives it back under key 0. A new texture starts at key 0.
  // Calling this twice without a receive in between therefore fails after 100 ms.
  ASSERT_EQ(texture.acquire(0, std::chrono::milliseconds(100)), veltrane::platform::KeyedAcquire::acquired);
  const std::span<std::uint8_t> pixels = texture.pixels();
  for (std::size_t at = 0; at < pixels.size(); at += 4) std::memcpy(&pixels[at], bgra.data(), 4);
  ASSERT_TRUE(texture.release(1));
}

}  // namespace

TEST(GpuPreviewExporter, OnlyProgressiveStandardRangeDecoderFramesQualify) {
  // One texture serves all cases, since only the tags on the frame differ between them.
  const DecoderTexture texture = flat_texture(32, 16, {{120, 128, 128}});
  struct Case {
    const char* name;
    FrameLook look;
    bool exported;
  };
  const Case cases[] = {
      {"bt709", {}, true},
      {"unspecified matrix", {AVCOL_SPC_UNSPECIFIED}, true},
      {"bt470bg", {AVCOL_SPC_BT470BG}, true},
      {"smpte170m", {AVCOL_SPC_SMPTE170M}, true},
      {"bt2020 matrix", {AVCOL_SPC_BT2020_NCL}, false},
      {"rgb matrix", {AVCOL_SPC_RGB}, false},
      {"interlaced", {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_TRC_BT709, AVCOL_PRI_BT709, true}, false},
      {"pq", {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_TRC_SMPTE2084}, false},
      {"hlg", {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_TRC_ARIB_STD_B67}, false},
      {"bt2020 primaries", {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_TRC_BT709, AVCOL_PRI_BT2020}, false},
  };
  // One exporter and one presenter run through all cases, so a refusal that left the exporter
  // unusable would fail the accepted cases after it.
  GpuPreviewExporter exporter;
  GpuPreviewPresenter presenter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameHandle frame = d3d11_frame(texture, 0, c.look);
    const std::shared_ptr<PreviewFrame> picture = exporter.convert(frame.get());
    ASSERT_EQ(picture != nullptr, c.exported);
    if (picture) {
      ASSERT_TRUE(picture->gpu.has_value());
      // The descriptor must name the adapter the texture lives on, because a presenter refuses one
      // it does not have.
      EXPECT_EQ(picture->gpu->adapter_low, 1u);
      EXPECT_EQ(picture->gpu->adapter_high, 0);
      EXPECT_EQ(picture->gpu->width, 32);
      EXPECT_EQ(picture->gpu->height, 16);
      EXPECT_EQ(picture->width, 32);
      // The stride describes 32 BGRA pixels of 4 bytes, although no pixels travel in the record.
      EXPECT_EQ(picture->stride, 128);
      EXPECT_EQ(picture->pixel_format, AV_PIX_FMT_BGRA);
      EXPECT_EQ(picture->decode_backend, "d3d11va");
      EXPECT_EQ(picture->display_color_mode, "gpu-sdr");
      // The picture stays in the shared texture; the record carries only its descriptor.
      EXPECT_TRUE(picture->pixels.empty());
      // The display gives the texture back, so the next frame can be exported.
      EXPECT_TRUE(take_on_display(presenter, *picture->gpu).received);
    }
  }
  // A frame in system memory, and no frame at all.
  FrameHandle memory(av_frame_alloc());
  memory->format = AV_PIX_FMT_NV12;
  memory->width = 32;
  memory->height = 16;
  // A valid NV12 frame with the same size as the texture, so only its place in system memory keeps
  // it from being exported.
  ASSERT_GE(av_frame_get_buffer(memory.get(), 0), 0);
  EXPECT_EQ(exporter.convert(memory.get()), nullptr);
  EXPECT_EQ(exporter.convert(nullptr), nullptr);
  // None of the refusals switched the exporter off.
  EXPECT_NE(exporter.convert(d3d11_frame(texture, 0).get()), nullptr);
}

TEST(GpuPreviewExporter, ColoursComeOutAsTheMatrixFormulasSay) {
  struct Case {
    const char* name;
    Yuv yuv;
    bool bt709;
    bool full_range;
    DecoderTexture::Format format;
  };
  // The samples are 8-bit numbers for the 10-bit texture too, so expected_bgr applies to every row
  // unchanged.
  const Case cases[] = {
      {"bt709 full", {150, 110, 170}, true, true, DecoderTexture::Format::nv12},
      {"bt601 studio", {100, 150, 90}, false, false, DecoderTexture::Format::nv12},
      {"bt709 studio, 10-bit", {180, 90, 140}, true, false, DecoderTexture::Format::p010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Slice 1 of an array of two, at an odd size.
    const DecoderTexture texture = flat_texture(35, 21, {{16, 128, 128}, c.yuv}, c.format);
    FrameLook look;
    look.matrix = c.bt709 ? AVCOL_SPC_BT709 : AVCOL_SPC_UNSPECIFIED;  // unspecified counts as BT.601
    look.range = c.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    GpuPreviewExporter exporter;
    const std::shared_ptr<PreviewFrame> picture = exporter.convert(d3d11_frame(texture, 1, look).get());
    ASSERT_NE(picture, nullptr);
    GpuPreviewPresenter presenter;
    const DisplayTake take = take_on_display(presenter, *picture->gpu);
    ASSERT_TRUE(take.received) << take.error;
    // The readback has tight rows even at an odd width: 35 * 4 = 140 bytes each, 2940 in all.
    ASSERT_EQ(take.pixels.size(), 35u * 21 * 4);
    const std::array<std::uint8_t, 3> bgr = expected_bgr(c.yuv, c.bt709, c.full_range);
    for (std::size_t at = 0; at < take.pixels.size(); at += 4) {
      for (int channel = 0; channel < 3; ++channel) {
        // Up to 2 steps of rounding are allowed for each colour channel, while alpha has to be
        // exact.
        ASSERT_NEAR(take.pixels[at + channel], bgr[channel], 2) << "byte " << at + channel;
      }
      ASSERT_EQ(take.pixels[at + 3], 255);
    }
  }
}

TEST(GpuPreviewExporter, NewSizeNewHandleAndFailuresSwitchItOff) {
  const DecoderTexture small = flat_texture(16, 16, {{100, 128, 128}});
  const DecoderTexture large = flat_texture(48, 32, {{100, 128, 128}});
  {
    GpuPreviewExporter exporter;
    GpuPreviewPresenter presenter;
    // Each picture has to be received before the next export. Otherwise the texture stays under
    // key 1 and the next convert runs into its time-out.
    const auto first = exporter.convert(d3d11_frame(small, 0).get());
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(take_on_display(presenter, *first->gpu).received);
    const auto same = exporter.convert(d3d11_frame(small, 0).get());
    ASSERT_NE(same, nullptr);
    // The same size reuses the shared texture, so a display can keep the one it has already
    // opened.
    EXPECT_EQ(same->gpu->handle, first->gpu->handle);
    EXPECT_TRUE(take_on_display(presenter, *same->gpu).received);
    const auto resized = exporter.convert(d3d11_frame(large, 0).get());
    ASSERT_NE(resized, nullptr);
    // A new size needs a new texture and with it a new handle, which is how the presenter notices
    // the change.
    EXPECT_NE(resized->gpu->handle, first->gpu->handle);
    EXPECT_EQ(resized->gpu->width, 48);
    // The old texture's name went with the reconfiguration.
    EXPECT_FALSE(SharedTexture::open(first->gpu->handle).has_value());
    // The same presenter moves on to the new texture without being reset.
    EXPECT_TRUE(take_on_display(presenter, *resized->gpu).received);
  }
  {
    // A display that never gives key 0 back: the second frame waits out its
    // 100 ms and ends the export; later frames come back empty at once.
    GpuPreviewExporter exporter;
    // Nobody receives this picture, so the texture stays under key 1 and the next convert cannot
    // get key 0.
    ASSERT_NE(exporter.convert(d3d11_frame(small, 0).get()), nullptr);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(exporter.convert(d3d11_frame(small, 0).get()), nullptr);
    // Only the lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    EXPECT_EQ(exporter.convert(d3d11_frame(small, 0).get()), nullptr);
  }
  {
    // A slice beyond the texture's array.
    GpuPreviewExporter exporter;
    // The small texture has one slice, so index 1 is the first one out of range.
    EXPECT_EQ(exporter.convert(d3d11_frame(small, 1).get()), nullptr);
    // A valid frame is refused after the failure: the exporter stays off for good. That differs
    // from a frame that merely does not qualify, which gives null and leaves the exporter working.
    EXPECT_EQ(exporter.convert(d3d11_frame(small, 0).get()), nullptr);
  }
}

TEST(GpuPreviewPresenter, DescriptorsItRefuses) {
  GpuPreviewPresenter presenter;
  struct Case {
    GpuPreview preview;
    const char* error;
  };
  // The limits are inclusive: 16384 passes the descriptor check and fails only at opening, since
  // no texture has that handle, while 16385 and 0 are refused at once. A zero handle is invalid as
  // well, and the last row names an adapter that does not exist here.
  const Case cases[] = {
      {{0x1234, 1, 0, 16384, 16384}, "GPU surface could not be opened"},  // accepted as a descriptor
      {{0x1234, 1, 0, 16385, 16}, "Invalid GPU preview descriptor"},
      {{0x1234, 1, 0, 16, 16385}, "Invalid GPU preview descriptor"},
      {{0x1234, 1, 0, 0, 16}, "Invalid GPU preview descriptor"},
      {{0x1234, 1, 0, 16, 0}, "Invalid GPU preview descriptor"},
      {{0, 1, 0, 16, 16}, "Invalid GPU preview descriptor"},
      {{0x1234, 2, 0, 16, 16}, "Decode adapter is unavailable to presenter"},
  };
  for (const Case& c : cases) {
    // A new presenter for each case, so an error text cannot be left over from the case before.
    GpuPreviewPresenter fresh;
    EXPECT_FALSE(fresh.receive(c.preview));
    EXPECT_EQ(fresh.error(), c.error) << c.preview.width << "x" << c.preview.height;
  }

  std::optional<SharedTexture> texture = SharedTexture::create(device(), 24, 12);
  ASSERT_TRUE(texture);
  produce(*texture, {1, 2, 3, 4});
  GpuPreview wrong_size = descriptor_of(*texture);
  // The texture is 24 x 12, so the descriptor and the opened texture disagree by one row.
  wrong_size.height = 13;
  EXPECT_FALSE(presenter.receive(wrong_size));
  EXPECT_EQ(presenter.error(), "GPU surface geometry/format mismatch");
  // No new picture is produced in between: the mismatch must leave the texture under key 1, or
  // this receive would time out.
  EXPECT_TRUE(presenter.receive(descriptor_of(*texture)));
  EXPECT_TRUE(presenter.diagnostic_readback().size() == 24u * 12 * 4);
}

TEST(GpuPreviewPresenter, ObjectsWhoseHeaderDoesNotFitAreNotOpened) {
  // A texture object whose header claims more rows than the object holds,
  // and one with a wrong magic: refused before a pixel is read.
  const std::uint64_t handle = 0x5eed0000cafe0001;
  // The object is built by hand under the name the presenter derives from the handle, so both
  // sides must go through the same naming functions.
  const std::optional<std::string> object =
      veltrane::platform::user_object_name(veltrane::platform::shared_texture_name(handle), 200);
  ASSERT_TRUE(object);
  for (const bool bad_magic : {false, true}) {
    // Exclusive creation fails if an object of that name is left over, which is why each pass
    // removes its own at the end.
    const int fd = ::shm_open(object->c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The first element is a placeholder that the magic overwrites. The fourth and fifth are width
    // and height; 64 rows of 64 pixels would need 16384 bytes after the header.
    std::uint32_t header[10] = {0, 1, 40, 64, 64, 87, 1, 1, 0, 0};
    std::memcpy(header, bad_magic ? "VGT2" : "VGT1", 4);
    if (bad_magic) header[4] = 1;  // sizes that would fit
    // Room for the 40-byte header and a single row of 64 BGRA pixels, which suits a height of 1
    // but not of 64.
    std::vector<std::uint8_t> bytes(40 + 64 * 4);
    std::memcpy(bytes.data(), header, sizeof header);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    GpuPreviewPresenter presenter;
    // The descriptor repeats the size in the header, so neither pass can be refused for a
    // difference between the two.
    EXPECT_FALSE(presenter.receive({handle, 1, 0, 64, bad_magic ? 1 : 64}));
    EXPECT_EQ(presenter.error(), "GPU surface could not be opened");
    ::shm_unlink(object->c_str());
  }
}

TEST(GpuPreviewPresenter, OpensOnceFollowsNewSizesAndKeepsThePictureOnTimeOut) {
  GpuPreviewPresenter presenter;
  // Declared outside the block, because the descriptor is used again after its texture is gone.
  GpuPreview first;
  {
    std::optional<SharedTexture> texture = SharedTexture::create(device(), 8, 4);
    ASSERT_TRUE(texture);
    produce(*texture, {10, 20, 30, 255});
    first = descriptor_of(*texture);
    ASSERT_TRUE(presenter.receive(first));
    // A second picture, then the producer goes: its name is removed, so only
    // the texture already open can serve the next receive.
    produce(*texture, {11, 21, 31, 255});
  }
  // The name no longer exists here, so opening the handle again would fail; this works only
  // through the texture the presenter has kept open.
  ASSERT_TRUE(presenter.receive(first)) << presenter.error();
  // Blue of the second picture; 10 would mean that the cache still shows the first.
  EXPECT_EQ(presenter.diagnostic_readback()[0], 11);

  // A texture of a new size gets a cache of its size.
  std::optional<SharedTexture> tall = SharedTexture::create(device(), 3, 5);
  ASSERT_TRUE(tall);
  produce(*tall, {40, 50, 60, 255});
  ASSERT_TRUE(presenter.receive(descriptor_of(*tall)));
  std::vector<std::uint8_t> pixels = presenter.diagnostic_readback();
  ASSERT_EQ(pixels.size(), 3u * 5 * 4);
  // Offset 2 of each pixel is red, and every pixel is checked, so a cache still shaped for the old
  // 8 x 4 size would show.
  for (std::size_t at = 0; at < pixels.size(); at += 4) ASSERT_EQ(pixels[at + 2], 60);

  // A texture refused for its size, then the open one again: the picture is
  // the named texture's, not the refused one's.
  std::optional<SharedTexture> other = SharedTexture::create(device(), 3, 5);
  ASSERT_TRUE(other);
  produce(*other, {70, 80, 90, 255});
  GpuPreview misdescribed = descriptor_of(*other);
  // The texture is 3 pixels wide, so this fails on geometry after the texture has been opened.
  misdescribed.width = 4;
  EXPECT_FALSE(presenter.receive(misdescribed));
  // This can take key 0 because the earlier successful receive gave it back.
  produce(*tall, {41, 51, 61, 255});
  ASSERT_TRUE(presenter.receive(descriptor_of(*tall)));
  // Red tells the three possible pictures apart: 61 is the new one, 60 the cached one and 90 the
  // refused texture's.
  EXPECT_EQ(presenter.diagnostic_readback()[2], 61);

  // The producer holds the texture: the receive times out, the picture stays.
  ASSERT_EQ(tall->acquire(0, std::chrono::milliseconds(100)), veltrane::platform::KeyedAcquire::acquired);
  EXPECT_FALSE(presenter.receive(descriptor_of(*tall)));
  EXPECT_EQ(presenter.error(), "GPU producer timed out");
  EXPECT_EQ(presenter.diagnostic_readback()[2], 61);
}

TEST(GpuPreviewPresenter, PresentLetterboxesIntoTheWindow) {
  GpuPreviewPresenter presenter;
  veltrane::platform::OffscreenWindow window;
  EXPECT_FALSE(presenter.present(&window, 100, 100, 0));  // nothing received yet
  // The same text covers a valid window when there is no picture yet, so the message alone does
  // not say which of the two is absent.
  EXPECT_EQ(presenter.error(), "GPU display window unavailable");

  std::optional<SharedTexture> texture = SharedTexture::create(device(), 1920, 1080);
  ASSERT_TRUE(texture);
  // Alpha is 0 in the source, while the window pixels below expect 255: presenting makes the
  // picture opaque.
  produce(*texture, {200, 100, 50, 0});
  ASSERT_TRUE(presenter.receive(descriptor_of(*texture)));
  EXPECT_FALSE(presenter.present(nullptr, 1000, 1000, 0));
  // A window side of zero has no area to fit a picture into and is refused like a null window.
  EXPECT_FALSE(presenter.present(&window, 0, 1000, 0));
  // An aspect of 0 uses the picture's own. 1920 x 1080 at width 1000 is 1000 * 1080 / 1920 = 562.5
  // high, which leaves (1000 - 562.5) / 2 = 218.75 above and below. These values are exact in a
  // float, so they can be compared for equality.
  ASSERT_TRUE(presenter.present(&window, 1000, 1000, 0));
  EXPECT_EQ(window.viewport_x, 0.0f);
  EXPECT_EQ(window.viewport_width, 1000.0f);
  EXPECT_EQ(window.viewport_y, 218.75f);
  EXPECT_EQ(window.viewport_height, 562.5f);
  ASSERT_EQ(window.pixels.size(), 1000u * 1000 * 4);
  // The lambda reads the window through a reference, so after the second present it shows the new
  // contents.
  const auto pixel = [&](int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * 1000 + x) * 4;
    return std::array<std::uint8_t, 4>{window.pixels[at], window.pixels[at + 1], window.pixels[at + 2],
                                       window.pixels[at + 3]};
  };
  using Pixel = std::array<std::uint8_t, 4>;
  EXPECT_EQ(pixel(500, 0), (Pixel{0, 0, 0, 255}));
  // A pixel is covered when its centre lies inside the viewport, which spans 218.75 to 781.25. Row
  // 218 has its centre at 218.5 and stays black, row 219 at 219.5 is covered; at the bottom, 780.5
  // is inside and 781.5 is not.
  EXPECT_EQ(pixel(0, 218), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(pixel(0, 219), (Pixel{200, 100, 50, 255}));
  EXPECT_EQ(pixel(999, 780), (Pixel{200, 100, 50, 255}));
  EXPECT_EQ(pixel(999, 781), (Pixel{0, 0, 0, 255}));
  // An aspect of its own: pillarboxed.
  ASSERT_TRUE(presenter.present(&window, 1000, 1000, 0.5));
  EXPECT_EQ(window.viewport_x, 250.0f);
  EXPECT_EQ(window.viewport_width, 500.0f);
  EXPECT_EQ(pixel(249, 500), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(pixel(250, 500), (Pixel{200, 100, 50, 255}));
}

TEST(GpuPreviewPresenter, PresentAfterAFirstReceiveThatTimedOut) {
  // The cache exists but no picture was received: the window gets the
  // cache's own aspect, not a viewport of 0 / 0.
  std::optional<SharedTexture> texture = SharedTexture::create(device(), 40, 20);
  ASSERT_TRUE(texture);
  // Holding key 0 here means that key 1 never comes, so the very first receive times out.
  ASSERT_EQ(texture->acquire(0, std::chrono::milliseconds(100)), veltrane::platform::KeyedAcquire::acquired);
  GpuPreviewPresenter presenter;
  EXPECT_FALSE(presenter.receive(descriptor_of(*texture)));
  EXPECT_EQ(presenter.error(), "GPU producer timed out");
  veltrane::platform::OffscreenWindow window;
  // Presenting succeeds without a received picture. The cache is 40 x 20, so in a 100 x 100 window
  // it gets 100 x 50 with 25 rows above.
  ASSERT_TRUE(presenter.present(&window, 100, 100, 0));
  EXPECT_EQ(window.viewport_width, 100.0f);
  EXPECT_EQ(window.viewport_height, 50.0f);
  EXPECT_EQ(window.viewport_y, 25.0f);
}

TEST(GpuPreviewPresenter, ReadbackHasTightRows) {
  std::optional<SharedTexture> texture = SharedTexture::create(device(), 3, 2);
  ASSERT_TRUE(texture);
  ASSERT_EQ(texture->acquire(0, std::chrono::milliseconds(100)), veltrane::platform::KeyedAcquire::acquired);
  // The pixels are written while the test holds the texture, between acquire and release, and each
  // byte gets its own offset.
  for (std::size_t i = 0; i < texture->pixels().size(); ++i) texture->pixels()[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(texture->release(1));
  GpuPreviewPresenter presenter;
  // Before the first receive there is no cache, and the readback is empty instead of failing.
  EXPECT_TRUE(presenter.diagnostic_readback().empty());
  ASSERT_TRUE(presenter.receive(descriptor_of(*texture)));
  const std::vector<std::uint8_t> pixels = presenter.diagnostic_readback();
  ASSERT_EQ(pixels.size(), 24u);
  // Rows are 12 bytes long, so byte 12 must be the first of row 1; padding between rows would
  // break the sequence there.
  for (std::size_t i = 0; i < pixels.size(); ++i) EXPECT_EQ(pixels[i], i);
}

TEST(GpuPreviewAcknowledgement, TokensAndAnswers) {
  // One token is a single character over the limit of 200; the others are empty or hold a space,
  // dot, slash or backslash. The token accepted below shows that letters, digits, hyphen and
  // underscore are fine.
  const std::string tokens[] = {std::string(201, 'a'), "with space", "with.dot", "", "slash/", "Local\\p-1"};
  for (const std::string& token : tokens) {
    const GpuPreviewAcknowledgement acknowledgement(token);
    EXPECT_FALSE(acknowledgement.valid()) << token;
    EXPECT_EQ(acknowledgement.poll(), -1) << token;
    // Signalling checks the token as well, so a bad one is refused even when no acknowledgement
    // object is involved.
    EXPECT_FALSE(GpuPreviewAcknowledgement::signal(token, true)) << token;
  }

  // The process id keeps test runs at the same time from sharing events. The long tail brings the
  // token close to the limit, so the event names built from it are long too.
  const std::string token = "ack-" + std::to_string(::getpid()) + "_" + std::string(180, 'z');
  ASSERT_EQ(token.size() <= 200, true);
  {
    const GpuPreviewAcknowledgement acknowledgement(token);
    ASSERT_TRUE(acknowledgement.valid());
    // A poll gives 0 while no answer has come, 1 for confirmed and -1 for failed. An invalid
    // object also gives -1, so valid() is needed to tell those two apart.
    EXPECT_EQ(acknowledgement.poll(), 0);
    // A second object for a live token gets no events.
    const GpuPreviewAcknowledgement second(token);
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(second.poll(), -1);
    // The answer reaches the object through the token alone, so the signalling side needs no
    // access to the object itself.
    EXPECT_TRUE(GpuPreviewAcknowledgement::signal(token, false));
    EXPECT_EQ(acknowledgement.poll(), -1);
    EXPECT_TRUE(GpuPreviewAcknowledgement::signal(token, true));
    EXPECT_EQ(acknowledgement.poll(), 1);  // both set: confirmed
    EXPECT_EQ(acknowledgement.poll(), 1);  // and polling took nothing away
  }
  // The events went with their object: nothing left to signal.
  EXPECT_FALSE(GpuPreviewAcknowledgement::signal(token, true));

  // A stale event of a killed run makes the token's acknowledgement invalid.
  std::optional<veltrane::platform::NamedEvent> stale = veltrane::platform::NamedEvent::create(token + "-gpu-failed");
  ASSERT_TRUE(stale);
  EXPECT_FALSE(GpuPreviewAcknowledgement(token).valid());
  // The second attempt would succeed if the first had removed the event it did not create.
  EXPECT_FALSE(GpuPreviewAcknowledgement(token).valid());  // and the stale event was left in place
}

TEST(DecodeBenchmarkSink, CountsPresentedAndConvertedPictures) {
  const DecoderTexture texture = flat_texture(40, 24, {{90, 128, 128}});
  GpuPreviewExporter exporter;
  GpuPreviewPresenter presenter;
  // The sink returns true to ask for more pictures and false to stop. False alone does not mean an
  // error: it also comes when the limit is reached, and the failed member tells the two apart.
  veltrane::media::preview::DecodeBenchmarkSink sink(presenter, 3);
  for (int i = 0; i < 2; ++i) {
    // The second export works only because the sink's presenter received the first picture and
    // gave the texture back.
    std::shared_ptr<PreviewFrame> picture = exporter.convert(d3d11_frame(texture, 0).get());
    ASSERT_NE(picture, nullptr);
    EXPECT_TRUE(sink(picture));
  }
  EXPECT_EQ(sink.gpu_frames, 2u);
  EXPECT_TRUE(sink.presented);
  EXPECT_EQ(sink.width, 40);
  EXPECT_EQ(sink.height, 24);
  // A memory picture converts (its size is not the first one) and reaches the limit.
  auto memory = std::make_shared<PreviewFrame>();
  // A grey 2 x 2 picture of one byte per pixel, so 4 bytes fill it.
  memory->width = 2;
  memory->height = 2;
  memory->pixel_format = AV_PIX_FMT_GRAY8;
  memory->stride = 2;
  memory->pixels.assign(4, 128);
  EXPECT_FALSE(sink(memory));
  EXPECT_EQ(sink.frames, 3u);
  // The recorded size is that of the first picture; the later 2 x 2 one does not replace it.
  EXPECT_EQ(sink.width, 40);
  EXPECT_FALSE(sink.failed);

  // Converted first: its size is recorded; a limit of 0 still takes one.
  veltrane::media::preview::DecodeBenchmarkSink converted(presenter, 0);
  EXPECT_FALSE(converted(memory));
  // The limit is checked after a picture is counted, so even a limit of 0 lets one through before
  // the sink stops.
  EXPECT_EQ(converted.frames, 1u);
  EXPECT_EQ(converted.width, 2);
  EXPECT_FALSE(converted.presented);

  // A descriptor the presenter refuses, and a picture that does not convert.
  veltrane::media::preview::DecodeBenchmarkSink refused(presenter, 10);
  auto bad = std::make_shared<PreviewFrame>();
  // The descriptor is well formed but no texture has this handle, so the presenter fails at
  // opening it.
  bad->gpu = GpuPreview{0x77, 1, 0, 40, 24};
  EXPECT_FALSE(refused(bad));
  EXPECT_TRUE(refused.failed);
  // A picture that could not be shown is not counted.
  EXPECT_EQ(refused.frames, 0u);
  veltrane::media::preview::DecodeBenchmarkSink empty(presenter, 10);
  EXPECT_FALSE(empty(nullptr));
  EXPECT_TRUE(empty.failed);
}

TEST(StreamPicture, GpuAndMemoryPicturesCarryTheirNumbers) {
  veltrane::media::ffmpeg::HardwareVideoDecoder decoder;  // software: frames in memory stay where they are
  veltrane::media::preview::PreviewPictureTypes types;
  GpuPreviewExporter exporter;
  FrameHandle transfer(av_frame_alloc());
  // The tools refer to the objects declared above, which therefore have to outlive every call that
  // uses them.
  veltrane::media::preview::StreamPictureTools tools{decoder, transfer.get(), &exporter, types};
  const DecoderTexture texture = flat_texture(16, 8, {{90, 128, 128}});

  const std::shared_ptr<PreviewFrame> gpu =
      veltrane::media::preview::make_stream_picture(d3d11_frame(texture, 0).get(), 9000, 41, tools);
  ASSERT_NE(gpu, nullptr);
  ASSERT_TRUE(gpu->gpu.has_value());
  EXPECT_EQ(gpu->frame_index, 41u);
  // The sequence is the frame index plus one, so index 41 gives 42.
  EXPECT_EQ(gpu->sequence, 42u);
  EXPECT_EQ(gpu->pts, 9000);
  EXPECT_EQ(gpu->picture_type, 'I');
  EXPECT_EQ(gpu->decode_backend, "d3d11va");
  EXPECT_TRUE(gpu->pixels.empty());

  FrameHandle memory(av_frame_alloc());
  memory->format = AV_PIX_FMT_YUV420P;
  memory->width = 6;
  memory->height = 4;
  ASSERT_GE(av_frame_get_buffer(memory.get(), 0), 0);
  memory->pict_type = AV_PICTURE_TYPE_B;
  // The exporter is still offered but does not take a frame in system memory, so this one is
  // packed into the record instead. Its index of 7 after 41 shows that the numbers come from the
  // arguments and not from a running count.
  const std::shared_ptr<PreviewFrame> packed =
      veltrane::media::preview::make_stream_picture(memory.get(), -5, 7, tools);
  ASSERT_NE(packed, nullptr);
  EXPECT_FALSE(packed->gpu.has_value());
  EXPECT_EQ(packed->picture_type, 'B');
  EXPECT_EQ(packed->frame_index, 7u);
  EXPECT_EQ(packed->sequence, 8u);
  // A negative timestamp passes through unchanged.
  EXPECT_EQ(packed->pts, -5);
  // 24 luma bytes and two chroma planes of 3 x 2 make 36, without the padding of the frame's
  // lines.
  EXPECT_EQ(packed->pixels.size(), 6u * 4 + 2 * 3 * 2);
  EXPECT_EQ(packed->decode_backend, "software");
}
