#pragma once
// FFmpeg-object helpers of the boundary tests, over the payload tests' owning
// packets and parameters.

#include "tests/media/foundation/payload_test_support.h"
#include "tests/support/test_bytes.h"

namespace veltrane::media::test {

using veltrane::test::concat;

// Video parameters of `codec` with `extradata` (none when empty).
inline Parameters video_parameters(AVCodecID codec, const Bytes& extradata) {
  Parameters parameters = make_parameters(AVMEDIA_TYPE_VIDEO, codec);
  if (!extradata.empty()) set_extradata(parameters.get(), extradata);
  return parameters;
}

}  // namespace veltrane::media::test
