/*
 * Checks that a default PreviewFrame has no pixels, zero numbers and plain labels; the
 * shared-memory reader's test relies on two of these defaults, pts and decode_backend, because its
 * header does not carry them.
 */
#include "core/preview_frame.h"

#include <gtest/gtest.h>

namespace veltrane::core {
namespace {

TEST(PreviewFrame, DefaultRecordIsAnUnclassifiedEmptySoftwarePicture) {
  const PreviewFrame frame;
  EXPECT_EQ(frame.picture_type, '?');
  EXPECT_EQ(frame.decode_backend, "software");
  EXPECT_EQ(frame.display_color_mode, "source");
  EXPECT_FALSE(frame.tone_mapped);
  EXPECT_FALSE(frame.gpu.has_value());
  EXPECT_TRUE(frame.pixels.empty());
  EXPECT_EQ(frame.sequence + frame.frame_index, 0u);
  EXPECT_EQ(frame.pts, 0);
  for (int value : {frame.width, frame.height, frame.stride, frame.pixel_format, frame.color_range,
                    frame.color_primaries, frame.color_transfer, frame.colorspace}) {
    EXPECT_EQ(value, 0);
  }
}

}  // namespace
}  // namespace veltrane::core
