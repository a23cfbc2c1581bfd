// The picture digest: the visible samples alone decide it, row padding and
// alignment never do, and one changed sample in any plane changes it.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/preview/frame_hash.h"

using veltrane::media::ffmpeg::FrameHandle;
using veltrane::media::preview::FrameHasher;
using veltrane::media::preview::picture_digest;

namespace {

struct DigestCase {
  AVPixelFormat format;
  int width;
  int height;
};

// A picture whose buffers are allocated with `align` and whose every byte,
// padding included, is drawn from `padding_seed`; the visible samples are
// then written from `samples_seed`, so two pictures with one samples seed
// differ only outside the picture.
FrameHandle make_picture(const DigestCase& shape, int align, unsigned samples_seed, unsigned padding_seed) {
  FrameHandle frame(av_frame_alloc());
  frame->format = shape.format;
  frame->width = shape.width;
  frame->height = shape.height;
  if (av_frame_get_buffer(frame.get(), align) < 0) return FrameHandle();
  std::mt19937 padding(padding_seed);
  for (int plane = 0; plane < 4 && frame->buf[plane] != nullptr; ++plane) {
    for (std::size_t i = 0; i < frame->buf[plane]->size; ++i) frame->buf[plane]->data[i] = padding() & 0xff;
  }
  std::mt19937 samples(samples_seed);
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(shape.format);
  int row_bytes[4] = {};
  av_image_fill_linesizes(row_bytes, shape.format, shape.width);
  for (int plane = 0; plane < av_pix_fmt_count_planes(shape.format); ++plane) {
    const int rows = plane == 1 || plane == 2 ? -((-shape.height) >> descriptor->log2_chroma_h) : shape.height;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < row_bytes[plane]; ++x) frame->data[plane][y * frame->linesize[plane] + x] = samples() & 0xff;
    }
  }
  return frame;
}

// The last visible byte of a plane's last row.
std::uint8_t& last_sample(AVFrame* frame, int plane) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  int row_bytes[4] = {};
  av_image_fill_linesizes(row_bytes, static_cast<AVPixelFormat>(frame->format), frame->width);
  const int rows = plane == 1 || plane == 2 ? -((-frame->height) >> descriptor->log2_chroma_h) : frame->height;
  return frame->data[plane][(rows - 1) * frame->linesize[plane] + row_bytes[plane] - 1];
}

class PictureDigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(PictureDigestTest, SamplesDecideNotPaddingAndEveryPlaneCounts) {
  const DigestCase shape = GetParam();
  const FrameHandle narrow = make_picture(shape, 1, 7, 1);
  const FrameHandle wide = make_picture(shape, 64, 7, 2);
  ASSERT_TRUE(narrow && wide);
  ASSERT_NE(narrow->linesize[0], wide->linesize[0]);
  const std::uint64_t digest = picture_digest(narrow.get());
  EXPECT_NE(digest, 0u);
  EXPECT_EQ(picture_digest(wide.get()), digest);
  FrameHasher hasher;  // the reported hash agrees on what is the same picture
  EXPECT_EQ(hasher.hash(wide.get()), hasher.hash(narrow.get()));

  for (int plane = 0; plane < av_pix_fmt_count_planes(shape.format); ++plane) {
    std::uint8_t& sample = last_sample(wide.get(), plane);
    sample ^= 1;
    EXPECT_NE(picture_digest(wide.get()), digest) << "plane " << plane;
    sample ^= 1;
  }
  EXPECT_NE(picture_digest(make_picture(shape, 1, 8, 1).get()), digest);
}

INSTANTIATE_TEST_SUITE_P(Formats, PictureDigestTest,
                         ::testing::Values(DigestCase{AV_PIX_FMT_YUV420P, 33, 17},
                                           DigestCase{AV_PIX_FMT_YUV420P, 70, 32}, DigestCase{AV_PIX_FMT_NV12, 31, 9},
                                           DigestCase{AV_PIX_FMT_YUVA420P, 15, 5},
                                           DigestCase{AV_PIX_FMT_YUV422P10LE, 21, 7},
                                           DigestCase{AV_PIX_FMT_GRAY8, 5, 3}, DigestCase{AV_PIX_FMT_RGB24, 13, 11}));

}  // namespace
