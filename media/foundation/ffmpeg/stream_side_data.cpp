#include "media/foundation/ffmpeg/stream_side_data.h"

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/mastering_display_metadata.h>
}

namespace veltrane::media::ffmpeg {
namespace {

struct CarriedSideData {
  AVPacketSideDataType type;
  std::size_t minimum_size;
};

// The Dolby Vision record comes first: copy_dolby_vision_record takes it alone.
constexpr CarriedSideData kCarried[] = {
    {AV_PKT_DATA_DOVI_CONF, sizeof(AVDOVIDecoderConfigurationRecord)},
    {AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)},
    {AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata)},
    {AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)},
};

int copy_side_data_kind(AVStream* destination, const AVStream* source, const CarriedSideData& kind) {
  std::size_t size = 0;
  const std::uint8_t* data = av_stream_get_side_data(source, kind.type, &size);
  if (data == nullptr || size < kind.minimum_size) return 0;
  std::uint8_t* copy = av_stream_new_side_data(destination, kind.type, size);
  if (copy == nullptr) return AVERROR(ENOMEM);
  std::memcpy(copy, data, size);
  return 0;
}

}  // namespace

int copy_stream_side_data(AVStream* destination, const AVStream* source) {
  if (destination == nullptr || source == nullptr) return AVERROR(EINVAL);
  for (const CarriedSideData& kind : kCarried) {
    if (const int status = copy_side_data_kind(destination, source, kind); status < 0) return status;
  }
  return 0;
}

int copy_dolby_vision_record(AVStream* destination, const AVStream* source) {
  if (destination == nullptr || source == nullptr) return AVERROR(EINVAL);
  return copy_side_data_kind(destination, source, kCarried[0]);
}

int copy_stream_parameters(AVStream* destination, const AVStream* source) {
  if (destination == nullptr || source == nullptr) return AVERROR(EINVAL);
  if (const int status = avcodec_parameters_copy(destination->codecpar, source->codecpar); status < 0) {
    return status;
  }
  return copy_stream_side_data(destination, source);
}

const AVDOVIDecoderConfigurationRecord* dolby_vision_record(const AVStream* stream) {
  if (stream == nullptr) return nullptr;
  std::size_t size = 0;
  const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DOVI_CONF, &size);
  if (data == nullptr || size < sizeof(AVDOVIDecoderConfigurationRecord)) return nullptr;
  return reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(data);
}

}  // namespace veltrane::media::ffmpeg
