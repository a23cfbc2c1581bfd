// BGRA conversion of preview records, the SDR tone map and PPM images.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "media/preview/bgra_conversion.h"
#include "media/preview/ppm_image.h"
#include "media/preview/preview_decode.h"
#include "media/preview/preview_picture.h"
#include "tests/media/preview/preview_clips.h"
#include "tests/support/test_clips.h"
#include "tests/support/test_files.h"

using namespace veltrane::test;
using veltrane::core::PreviewFrame;
using veltrane::media::preview::convert_preview_to_bgra;
using veltrane::media::preview::convert_preview_to_bgra_into;
using veltrane::media::preview::pack_preview_picture;
using veltrane::media::preview::pack_preview_picture_into;
using veltrane::media::preview::tone_map_bgra_sdr;

namespace {

// A flat 4:2:0 picture of one colour, planes packed.
std::shared_ptr<PreviewFrame> flat_picture(int width, int height, int y, int u, int v, int colorspace, int range) {
  // The planes sit one after another without padding: width * height luma bytes, then all of U,
  // then all of V. A 16 x 8 picture holds 128 + 32 + 32 = 192 bytes. Colour space and range are
  // stored as given, so a test can pair any tags with the same samples.
  auto frame = std::make_shared<PreviewFrame>();
  frame->width = width;
  frame->height = height;
  frame->stride = width;
  frame->pixel_format = AV_PIX_FMT_YUV420P;
  frame->colorspace = colorspace;
  frame->color_range = range;
  // Chroma sides round up, so an odd width or height still has a sample for its last column or
  // row.
  const int chroma = ((width + 1) / 2) * ((height + 1) / 2);
  frame->pixels.assign(static_cast<std::size_t>(width * height), static_cast<std::uint8_t>(y));
  frame->pixels.insert(frame->pixels.end(), static_cast<std::size_t>(chroma), static_cast<std::uint8_t>(u));
  frame->pixels.insert(frame->pixels.end(), static_cast<std::size_t>(chroma), static_cast<std::uint8_t>(v));
  return frame;
}

// Full-range values from 0 to 255, in the order red, green, blue; expect_flat maps them to the
// BGRA byte order.
struct Rgb {
  int r, g, b;
};

// The colour the Y'CbCr-to-R'G'B' equations give for matrix (kr, kb).
Rgb expected_rgb(int y, int u, int v, double kr, double kb, bool full) {
  // Limited range puts black at 16 and white at 235 (219 steps) and spreads chroma over 224 steps
  // around 128; full range uses all 255 steps. For y 120, u 90, v 170 in limited BT.709, luma is
  // 104 / 219 = 0.475, cb is -0.170 and cr is 0.1875, which ends as red 196, green 107, blue 41.
  const double luma = full ? y / 255.0 : (y - 16) / 219.0;
  const double cb = full ? (u - 128) / 255.0 : (u - 128) / 224.0;
  const double cr = full ? (v - 128) / 255.0 : (v - 128) / 224.0;
  const double r = luma + 2 * (1 - kr) * cr;
  const double b = luma + 2 * (1 - kb) * cb;
  // Luma is the weighted sum of the three primaries, so green is what remains after red and blue,
  // divided by its own weight. Red and blue must still be unclamped here; clamping them first
  // would shift green for colours outside the RGB cube.
  const double g = (luma - kr * r - kb * b) / (1 - kr - kb);
  const auto byte = [](double value) { return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255)); };
  return {byte(r), byte(g), byte(b)};
}

// Within 2: the scaler's fast integer paths (no accurate rounding asked for)
// are off by up to 2 against the exact equations.
void expect_flat(const PreviewFrame& frame, Rgb colour) {
  // Byte 0 of a pixel is blue and byte 2 red, hence the crossed offsets. Alpha must be exactly
  // 255. A failed ASSERT leaves only this helper, which limits the output to the first bad pixel
  // while the calling test carries on.
  for (std::size_t at = 0; at + 3 < frame.pixels.size(); at += 4) {
    ASSERT_NEAR(frame.pixels[at + 2], colour.r, 2) << "pixel " << at / 4;
    ASSERT_NEAR(frame.pixels[at + 1], colour.g, 2) << "pixel " << at / 4;
    ASSERT_NEAR(frame.pixels[at + 0], colour.b, 2) << "pixel " << at / 4;
    ASSERT_EQ(frame.pixels[at + 3], 255);
  }
}

// Red and blue weights of the two matrices; green's weight is one minus both, so it is not stored.
constexpr double bt601_kr = 0.299, bt601_kb = 0.114;
constexpr double bt709_kr = 0.2126, bt709_kb = 0.0722;

}  // namespace

// Each case pairs the tags on the source with the matrix and range the converter should really
// use. The two differ on purpose in the last two rows: an unspecified matrix counts as BT.601, and
// a BT.2020 record is read as BT.601 limited even though it is tagged full range.
TEST(BgraConversion, ColourMatrixAndRange) {
  struct Case {
    const char* what;
    int colorspace;
    int range;
    double kr, kb;
    bool full;
  };
  const Case cases[] = {
      {"BT.709 full", AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, bt709_kr, bt709_kb, true},
      {"BT.709 limited", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, bt709_kr, bt709_kb, false},
      {"unspecified full: BT.601", AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG, bt601_kr, bt601_kb, true},
      {"BT.2020 full: BT.601, limited", AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_JPEG, bt601_kr, bt601_kb, false},
  };
  // The first two colours carry chroma, so a wrong matrix moves them. The third is grey, where
  // both chroma terms vanish and only the range matters: y 200 stays 200 in full range but becomes
  // 184 / 219 * 255 = 214 in limited range.
  const int colours[][3] = {{120, 90, 170}, {60, 160, 110}, {200, 128, 128}};
  for (const Case& c : cases) {
    for (const auto& yuv : colours) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(yuv[0]) + "," + std::to_string(yuv[1]) + "," +
                   std::to_string(yuv[2]));
      auto source = flat_picture(16, 16, yuv[0], yuv[1], yuv[2], c.colorspace, c.range);
      // Sequence, frame index and pts get different numbers, so a field copied into the wrong
      // place shows up below.
      source->sequence = 7;
      source->frame_index = 9;
      source->pts = 1234;
      source->picture_type = 'P';
      source->color_transfer = AVCOL_TRC_BT709;
      source->decode_backend = "d3d11va";
      // A target of 0 by 0 asks for the source's own size.
      const auto converted = convert_preview_to_bgra(source, 0, 0);
      ASSERT_NE(converted, nullptr);
      EXPECT_EQ(converted->pixel_format, AV_PIX_FMT_BGRA);
      EXPECT_EQ(converted->width, 16);
      EXPECT_EQ(converted->height, 16);
      // BGRA rows are tight: 16 pixels of 4 bytes with no padding.
      EXPECT_EQ(converted->stride, 64);
      EXPECT_EQ(converted->pixels.size(), 16u * 16 * 4);
      EXPECT_EQ(converted->display_color_mode, "source-bgra");
      EXPECT_FALSE(converted->tone_mapped);
      // The record still describes the source picture.
      EXPECT_EQ(converted->sequence, 7u);
      EXPECT_EQ(converted->frame_index, 9u);
      EXPECT_EQ(converted->pts, 1234);
      EXPECT_EQ(converted->picture_type, 'P');
      // The colour tags stay those of the source although the pixels are now RGB. Whoever needs to
      // know what the pixels hold must look at pixel_format and display_color_mode.
      EXPECT_EQ(converted->colorspace, c.colorspace);
      EXPECT_EQ(converted->color_range, c.range);
      EXPECT_EQ(converted->color_transfer, AVCOL_TRC_BT709);
      EXPECT_EQ(converted->decode_backend, "d3d11va");
      expect_flat(*converted, expected_rgb(yuv[0], yuv[1], yuv[2], c.kr, c.kb, c.full));
    }
  }
}

// A flat colour stays flat under any scaling, so the same expected colour serves every target
// size.
TEST(BgraConversion, SizesAndRefusals) {
  const auto source = flat_picture(16, 8, 120, 90, 170, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
  const Rgb colour = expected_rgb(120, 90, 170, bt709_kr, bt709_kb, false);
  struct Size {
    int width, height, expected_width, expected_height;
  };
  // Each side falls back to the source on its own when it is zero or negative, and the aspect
  // ratio is not kept: 320 by 0 gives 320 x 8, not 320 x 160.
  for (const Size s : {Size{0, 0, 16, 8}, Size{320, 0, 320, 8}, Size{0, 20, 16, 20}, Size{-3, 4, 16, 4}}) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    const auto converted = convert_preview_to_bgra(source, s.width, s.height);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->width, s.expected_width);
    EXPECT_EQ(converted->height, s.expected_height);
    EXPECT_EQ(converted->stride, s.expected_width * 4);
    expect_flat(*converted, colour);
  }

  // One byte short of the 192 that a 16 x 8 4:2:0 picture needs. The record is copied first, so
  // source stays whole for the checks at the end.
  auto short_pixels = std::make_shared<PreviewFrame>(*source);
  short_pixels->pixels.pop_back();
  // The picture lives in a shared texture here: geometry and format look valid, but there are no
  // pixels in memory to read.
  auto gpu = std::make_shared<PreviewFrame>();
  gpu->gpu = veltrane::core::GpuPreview{1, 2, 3, 16, 8};
  gpu->width = 16;
  gpu->height = 8;
  gpu->stride = 64;
  gpu->pixel_format = AV_PIX_FMT_BGRA;
  auto no_height = std::make_shared<PreviewFrame>(*source);
  no_height->height = 0;
  // The first entry is a null pointer, which must be refused like the malformed records.
  for (const auto& refused : {std::shared_ptr<PreviewFrame>(), short_pixels, gpu, no_height}) {
    EXPECT_EQ(convert_preview_to_bgra(refused, 0, 0), nullptr);
  }
  // The refusal comes from the missing pixels, not from the descriptor: the FixedCurve test maps a
  // record that has both.
  EXPECT_EQ(tone_map_bgra_sdr(gpu), nullptr);
  // The input is never altered.
  EXPECT_EQ(source->pixel_format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(source->pixels.size(), 16u * 8 * 3 / 2);
}

TEST(BgraConversion, OddSizedRecordConvertsAsTheDecodersFrame) {
  // A 33 x 17 frame as a decoder hands it out (padded lines, chroma of 17 x 9)
  // against its record packed at alignment 1.
  AVFrame* frame = av_frame_alloc();
  ASSERT_NE(frame, nullptr);
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 33;
  frame->height = 17;
  ASSERT_GE(av_frame_get_buffer(frame, 64), 0);
  for (int plane = 0; plane < 3; ++plane) {
    // Half of 17 rows and of 33 columns, rounded up, gives 9 and 17.
    const int rows = plane == 0 ? 17 : 9;
    const int columns = plane == 0 ? 33 : 17;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < columns; ++x) {
        // The sum may pass 255 and wraps in the cast: the last luma sample is 40 + 224 + 176 =
        // 440, stored as 184. The gradient makes a shifted row or a swapped plane visible, which a
        // flat picture would hide.
        frame->data[plane][y * frame->linesize[plane] + x] = static_cast<std::uint8_t>(40 + 7 * x + 11 * y + 50 * plane);
      }
    }
  }
  frame->colorspace = AVCOL_SPC_BT709;
  frame->color_range = AVCOL_RANGE_MPEG;
  const auto record = veltrane::media::preview::pack_preview_picture(frame);
  ASSERT_NE(record, nullptr);
  // The record keeps the decoder's line size as its stride while its planes are packed without
  // padding (561 + 153 + 153 = 867 bytes). For a planar record the stride is therefore not the
  // distance between rows in pixels; the plane layout follows from width, height and format.
  EXPECT_EQ(record->stride, frame->linesize[0]);
  EXPECT_EQ(record->pixels.size(), 33u * 17 + 2 * 17 * 9);
  const auto converted = convert_preview_to_bgra(record, 0, 0);
  ASSERT_NE(converted, nullptr);

  // The reference conversion reads the decoder's padded planes directly. The comparison at the end
  // is byte for byte, with no tolerance, so a different scaler flag or colour setup in the
  // converter can break it even when the picture looks the same.
  SwsContext* direct = sws_getContext(33, 17, AV_PIX_FMT_YUV420P, 33, 17, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                      nullptr, nullptr);
  ASSERT_NE(direct, nullptr);
  const int* table = sws_getCoefficients(SWS_CS_ITU709);
  // Limited range in (0), full range out (1), neutral brightness, and contrast and saturation of
  // 1.0 in 16.16 fixed point. Without this call the scaler would use its default BT.601 matrix.
  sws_setColorspaceDetails(direct, table, 0, table, 1, 0, 1 << 16, 1 << 16);
  std::vector<std::uint8_t> expected(33 * 17 * 4);
  // The scaler takes four plane pointers and four line sizes; packed BGRA uses the first, and the
  // rest stay zero.
  std::uint8_t* planes[4] = {expected.data()};
  const int lines[4] = {33 * 4};
  EXPECT_EQ(sws_scale(direct, frame->data, frame->linesize, 0, 17, planes, lines), 17);
  sws_freeContext(direct);
  av_frame_free(&frame);
  EXPECT_EQ(converted->pixels, expected);
}

// The two pictures differ in size and in range, and the second round returns to the first after
// the other was converted. Any scaler state kept between calls on this thread must follow both
// changes, or one of the colours comes out wrong.
TEST(BgraConversion, TwoSizesOnOneThread) {
  const auto small = flat_picture(16, 16, 120, 90, 170, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
  const auto large = flat_picture(48, 24, 60, 160, 110, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG);
  for (int round = 0; round < 2; ++round) {
    const auto first = convert_preview_to_bgra(small, 0, 0);
    const auto second = convert_preview_to_bgra(large, 0, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->pixels.size(), 48u * 24 * 4);
    expect_flat(*first, expected_rgb(120, 90, 170, bt709_kr, bt709_kb, false));
    expect_flat(*second, expected_rgb(60, 160, 110, bt709_kr, bt709_kb, true));
  }
}

namespace {

// Every field a reader of the record sees.
void expect_same_record(const PreviewFrame& got, const PreviewFrame& want, const std::string& what) {
  // The checks are non-fatal, so one run reports every field that differs. The label names the
  // step, since several steps share this helper.
  EXPECT_EQ(got.sequence, want.sequence) << what;
  EXPECT_EQ(got.frame_index, want.frame_index) << what;
  EXPECT_EQ(got.pts, want.pts) << what;
  EXPECT_EQ(got.picture_type, want.picture_type) << what;
  // Only the presence of a descriptor is compared, not its contents.
  EXPECT_EQ(got.gpu.has_value(), want.gpu.has_value()) << what;
  EXPECT_EQ(got.width, want.width) << what;
  EXPECT_EQ(got.height, want.height) << what;
  EXPECT_EQ(got.stride, want.stride) << what;
  EXPECT_EQ(got.pixel_format, want.pixel_format) << what;
  EXPECT_EQ(got.color_range, want.color_range) << what;
  EXPECT_EQ(got.color_primaries, want.color_primaries) << what;
  EXPECT_EQ(got.color_transfer, want.color_transfer) << what;
  EXPECT_EQ(got.colorspace, want.colorspace) << what;
  EXPECT_EQ(got.decode_backend, want.decode_backend) << what;
  EXPECT_EQ(got.display_color_mode, want.display_color_mode) << what;
  EXPECT_EQ(got.tone_mapped, want.tone_mapped) << what;
  EXPECT_EQ(got.pixels, want.pixels) << what;
}

}  // namespace

// One record packed and converted into again and again, larger and smaller
// pictures in turn, holds exactly what a new record would: nothing of the
// picture before (fields, stale pixels past the new size) survives.
TEST(BgraConversion, ReusedRecordsHoldWhatNewOnesWould) {
  // A target side of 0 keeps the source's size, as in convert_preview_to_bgra.
  struct Step {
    int width, height, format, colorspace, range;
    std::int32_t target_width, target_height;
  };
  // The packed sizes go 1728, 384, 1728 and 3072 bytes, so the buffer has to shrink and grow
  // again. The 4:4:4 step also changes the plane layout, and the third step scales down to 20 x
  // 10.
  const Step steps[] = {
      {48, 24, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, 0, 0},
      {16, 8, AV_PIX_FMT_YUV444P, AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG, 0, 0},
      {48, 24, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 20, 10},
      {64, 32, AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG, 0, 0},
  };
  // Both records live outside the loop; reusing them across the steps is what the test is about.
  PreviewFrame packed;
  PreviewFrame converted;
  // Stale fields that no conversion sets must not leak through.
  converted.gpu = veltrane::core::GpuPreview{};
  converted.tone_mapped = true;
  converted.display_color_mode = "tone-mapped-sdr";
  int seed = 0;
  for (const Step& step : steps) {
    const std::string what = std::to_string(step.width) + "x" + std::to_string(step.height);
    AVFrame* frame = av_frame_alloc();
    ASSERT_NE(frame, nullptr);
    frame->width = step.width;
    frame->height = step.height;
    frame->format = step.format;
    frame->colorspace = static_cast<AVColorSpace>(step.colorspace);
    frame->color_range = static_cast<AVColorRange>(step.range);
    ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
    for (int plane = 0; plane < 3; ++plane) {
      // 4:4:4 chroma has as many rows as luma, 4:2:0 half as many. All heights here are even, so
      // no rounding is needed.
      const int rows = plane == 0 || step.format == AV_PIX_FMT_YUV444P ? step.height : step.height / 2;
      for (int row = 0; row < rows; ++row) {
        for (int x = 0; x < frame->linesize[plane]; ++x) {
          frame->data[plane][row * frame->linesize[plane] + x] = static_cast<std::uint8_t>(seed + 7 * x + 3 * row);
        }
      }
    }
    // Each step gets its own byte pattern, so pixels left from the step before cannot pass for new
    // ones. The value also serves as pts below.
    seed += 50;
    const auto fresh = pack_preview_picture(frame);
    ASSERT_NE(fresh, nullptr) << what;
    ASSERT_TRUE(pack_preview_picture_into(frame, packed)) << what;
    // The frame is freed before the records are compared and converted, so they must hold their
    // own copy of the pixels.
    av_frame_free(&frame);
    expect_same_record(packed, *fresh, what + " packed");

    fresh->pts = seed;  // fields the session sets after packing travel along
    packed.pts = seed;
    const auto fresh_bgra = convert_preview_to_bgra(fresh, step.target_width, step.target_height);
    ASSERT_NE(fresh_bgra, nullptr) << what;
    ASSERT_TRUE(convert_preview_to_bgra_into(packed, step.target_width, step.target_height, converted)) << what;
    expect_same_record(converted, *fresh_bgra, what + " converted");
  }
  // A refused source and a record converted into itself give false.
  EXPECT_FALSE(convert_preview_to_bgra_into(PreviewFrame{}, 0, 0, converted));
  // Source and destination are the same object here, and writing the result would overwrite the
  // pixels still being read.
  EXPECT_FALSE(convert_preview_to_bgra_into(converted, 0, 0, converted));
  EXPECT_FALSE(pack_preview_picture_into(nullptr, packed));
}

// The curve is value * 255 / (value + 128) in integer division: 255 gives 65025 / 383 = 169, 128
// gives 32640 / 256 = 127, and 0 stays 0. Alpha is copied, since the curve would turn an opaque
// 255 into 169.
TEST(ToneMap, FixedCurve) {
  auto pixel = std::make_shared<PreviewFrame>();
  pixel->width = 1;
  pixel->height = 1;
  pixel->stride = 4;
  pixel->pixel_format = AV_PIX_FMT_BGRA;
  pixel->gpu = veltrane::core::GpuPreview{5};
  pixel->pixels = {255, 128, 0, 255};
  const auto mapped = tone_map_bgra_sdr(pixel);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->pixels, (std::vector<std::uint8_t>{169, 127, 0, 255}));
  EXPECT_EQ(mapped->display_color_mode, "tone-mapped-sdr");
  EXPECT_TRUE(mapped->tone_mapped);
  EXPECT_TRUE(mapped->gpu.has_value());
  EXPECT_EQ(pixel->pixels, (std::vector<std::uint8_t>{255, 128, 0, 255}));

  auto three_bytes = std::make_shared<PreviewFrame>(*pixel);
  // One byte less than the single pixel needs.
  three_bytes->pixels = {255, 128, 0};
  EXPECT_EQ(tone_map_bgra_sdr(three_bytes), nullptr);
  auto not_bgra = std::make_shared<PreviewFrame>(*pixel);
  // RGBA has the same size per pixel, so the format tag alone decides this refusal.
  not_bgra->pixel_format = AV_PIX_FMT_RGBA;
  EXPECT_EQ(tone_map_bgra_sdr(not_bgra), nullptr);
}

TEST(ToneMap, TenBitPqPicture) {
  ::unsetenv("VELTRANE_DISABLE_HARDWARE_DECODE");
  const ScratchFolder scratch;
  ClipOptions options;
  options.video = VideoCodec::hevc_10bit;
  options.hdr10_pq = true;
  options.frames = 3;
  make_test_clip(scratch / "pq.mkv", options);
  const auto decoded = veltrane::media::preview::decode_preview_frame((scratch / "pq.mkv").string(), 0, std::nullopt);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->pixel_format, AV_PIX_FMT_YUV420P10LE);
  EXPECT_EQ(decoded->color_transfer, AVCOL_TRC_SMPTE2084);
  EXPECT_EQ(decoded->colorspace, AVCOL_SPC_BT2020_NCL);
  const auto converted = convert_preview_to_bgra(decoded, 0, 0);
  ASSERT_NE(converted, nullptr);
  const auto mapped = tone_map_bgra_sdr(converted);
  ASSERT_NE(mapped, nullptr);
  // The PQ tag survives the mapping although the pixels no longer follow that curve; tone_mapped
  // is what tells the two apart.
  EXPECT_EQ(mapped->color_transfer, AVCOL_TRC_SMPTE2084);
  ASSERT_EQ(mapped->pixels.size(), converted->pixels.size());
  for (std::size_t at = 0; at < mapped->pixels.size(); ++at) {
    const unsigned value = converted->pixels[at];
    // Every fourth byte is alpha and passes unchanged. The others follow the fixed curve, for
    // example 200 * 255 / 328 = 155.
    ASSERT_EQ(mapped->pixels[at], at % 4 == 3 ? value : value * 255 / (value + 128)) << at;
  }
}

TEST(PpmImage, WritesTheRgbOfABgraPicture) {
  const ScratchFolder scratch;
  PreviewFrame picture;
  picture.width = 4;
  picture.height = 2;
  picture.stride = 20;  // rows padded by one pixel, which is not written
  picture.pixel_format = AV_PIX_FMT_BGRA;
  // Each byte holds its own offset, so the expected file can be computed from positions alone.
  for (int i = 0; i < 40; ++i) picture.pixels.push_back(static_cast<std::uint8_t>(i));
  ASSERT_TRUE(veltrane::media::preview::write_ppm_image(scratch / "a.ppm", picture));
  const std::string bytes = read_file(scratch / "a.ppm");
  // The header takes 11 bytes, and 8 pixels of 3 bytes make the other 24.
  ASSERT_EQ(bytes.size(), 35u);
  std::string expected = "P6\n4 2\n255\n";
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      const int at = y * 20 + x * 4;
      // The file stores red first, so the three colour bytes are written in reverse and alpha is
      // dropped. Pixel (1, 1) starts at offset 24 and gives 26, 25, 24.
      expected += {static_cast<char>(at + 2), static_cast<char>(at + 1), static_cast<char>(at)};
    }
  }
  EXPECT_EQ(bytes, expected);
  // The folder holds nothing but the finished image, so no helper file may stay behind.
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"a.ppm"});

  // Rows that do not fit the pixels, a folder that is missing: nothing written.
  PreviewFrame short_rows = picture;
  // The last row starts at byte 20 and needs 16 more without its padding, so 36 bytes are the
  // least that fit; 35 is one short.
  short_rows.pixels.resize(35);
  EXPECT_FALSE(veltrane::media::preview::write_ppm_image(scratch / "b.ppm", short_rows));
  EXPECT_FALSE(veltrane::media::preview::write_ppm_image(scratch / "missing" / "c.ppm", picture));
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"a.ppm"});
}
