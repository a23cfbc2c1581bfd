#include "media/convert/parameter_set_change.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "media/foundation/bitstream/h264_config.h"
#include "media/foundation/bitstream/hevc_parameter_sets.h"
#include "media/foundation/bitstream/nal_scan.h"
#include "media/foundation/bitstream/nal_units.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::convert {
namespace {

using Units = bitstream::NalUnitBytesList;
using Bytes = std::span<const std::uint8_t>;

// The configuration a stream's samples are read against.
struct Configuration {
  Units sets;                     // its parameter sets (and, for HEVC, its other non-VCL units)
  std::uint64_t length_size = 0;  // 0: Annex-B samples
};

bool parameter_set(AVCodecID codec, Bytes unit) {
  if (unit.empty()) return false;
  if (codec == AV_CODEC_ID_H264) {
    const unsigned type = unit[0] & 0x1F;
    return type == 7 || type == 8 || type == 13;
  }
  return unit.size() >= 2 && bitstream::hevc_transport_detail::is_parameter_set(unit);
}

// The units of an H.264 or HEVC configuration (a record or Annex-B data);
// none for a malformed one or, for HEVC, one that redefines a set.
std::optional<Units> configuration_units(AVCodecID codec, Bytes data) {
  if (codec == AV_CODEC_ID_H264) return bitstream::h264_config_units(data);
  const auto sets = bitstream::hevc_effective_parameter_sets(data);
  if (!sets || sets->replaced != 0) return std::nullopt;
  return bitstream::annexb_units(sets->annexb);
}

std::optional<Configuration> stream_configuration(const AVCodecParameters& parameters) {
  Configuration configuration;
  if (parameters.extradata == nullptr || parameters.extradata_size <= 0) return configuration;
  const Bytes data(parameters.extradata, static_cast<std::size_t>(parameters.extradata_size));
  auto units = configuration_units(parameters.codec_id, data);
  if (!units) return std::nullopt;
  configuration.sets = std::move(*units);
  if (data[0] == 1) {
    // The length field's size sits in byte 4 of an avcC record, byte 21 of an hvcC one.
    const std::size_t at = parameters.codec_id == AV_CODEC_ID_H264 ? 4 : 21;
    if (data.size() <= at) return std::nullopt;
    configuration.length_size = (data[at] & 3u) + 1;
  }
  return configuration;
}

bool held(const Configuration& configuration, Bytes unit) {
  return std::any_of(configuration.sets.begin(), configuration.sets.end(), [unit](const bitstream::NalUnitBytes& set) {
    return std::equal(set.begin(), set.end(), unit.begin(), unit.end());
  });
}

// Whether one packet keeps to the configuration.
bool packet_agrees(AVCodecID codec, const Configuration& configuration, const AVPacket& packet) {
  std::size_t size = 0;
  const std::uint8_t* side = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
  if (side != nullptr) {
    const auto units = configuration_units(codec, Bytes(side, size));
    if (!units) return false;
    for (const bitstream::NalUnitBytes& unit : *units) {
      if (parameter_set(codec, unit) && !held(configuration, unit)) return false;
    }
  }
  if (packet.data == nullptr || packet.size <= 0) return true;
  return bitstream::nal_scan::walk_units(Bytes(packet.data, static_cast<std::size_t>(packet.size)), configuration.length_size,
                      [&](Bytes unit) { return !parameter_set(codec, unit) || held(configuration, unit); });
}

}  // namespace

bool video_parameter_sets_change(AVFormatContext* input, int stream) {
  if (input == nullptr || stream < 0 || static_cast<unsigned>(stream) >= input->nb_streams) return false;
  const AVCodecParameters& parameters = *input->streams[stream]->codecpar;
  const AVCodecID codec = parameters.codec_id;
  if (parameters.codec_type != AVMEDIA_TYPE_VIDEO || (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC)) {
    return false;
  }
  const std::optional<Configuration> configuration = stream_configuration(parameters);
  if (!configuration) return true;
  // Only the video stream's packets are wanted; the others are skipped unread
  // where the demuxer can.
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (static_cast<int>(i) != stream) input->streams[i]->discard = AVDISCARD_ALL;
  }
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return true;
  int status = 0;
  while ((status = ffmpeg::read_packet(input, packet.get())) >= 0) {
    const bool agrees = packet->stream_index != stream || packet_agrees(codec, *configuration, *packet);
    av_packet_unref(packet.get());
    if (!agrees) return true;
  }
  return status != AVERROR_EOF;
}

bool parameter_sets_in_band(OutputContainer container, const std::filesystem::path& path) {
  if (!is_apple_container(container)) return false;
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, path) < 0) return false;
  return video_parameter_sets_change(input.get(), ffmpeg::best_video_stream(input.get()));
}

}  // namespace veltrane::media::convert
