#include "media/boundary/hdr10plus_frame_sei.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hdr_dynamic_metadata.h>
}

#include "media/boundary/hevc_metadata_nal.h"
#include "media/foundation/ffmpeg/hdr10_plus.h"

namespace veltrane::media::boundary {

std::vector<std::uint8_t> hdr10plus_nal_from_frame(const AVFrame* frame) {
  if (frame == nullptr) return {};
  const AVFrameSideData* side_data = av_frame_get_side_data(frame, AV_FRAME_DATA_DYNAMIC_HDR_PLUS);
  // A shorter block is not a whole record: reading it as one would run past it.
  if (side_data == nullptr || side_data->data == nullptr || side_data->size < sizeof(AVDynamicHDRPlus)) return {};
  const auto serialised = ffmpeg::hdr_plus_to_t35(*reinterpret_cast<const AVDynamicHDRPlus*>(side_data->data));
  if (!serialised) return {};
  return make_hevc_prefix_sei_t35(*serialised);
}

}  // namespace veltrane::media::boundary
