/*
 * Answers whether a video's parameter sets ever depart from its stream configuration, by reading
 * packets until the first that disagrees. Each packet is checked twice, in the configuration it
 * may announce as side data and in the units of its own payload. Where the answer cannot be
 * established, video_parameter_sets_change() says true, which selects the in-band form. The scan
 * uses up the input's packets and leaves its other streams discarded, so a copy needs an input of
 * its own.
 */
#include "media/convert/parameter_set_change.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "media/foundation/bitstream/nal_scan.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/parameter_sets_in_force.h"
#include "media/foundation/ffmpeg/stream_choice.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::convert {
namespace {

using Bytes = std::span<const std::uint8_t>;
using ffmpeg::configuration_units;
using ffmpeg::StreamConfiguration;

// Compares whole units byte for byte: a set with a known id but other contents is not held. A
// repeat of a known set is, so sets sent again before every key frame are no change.
bool held(const StreamConfiguration& configuration, Bytes unit) {
  return std::any_of(configuration.units.begin(), configuration.units.end(), [unit](const std::vector<std::uint8_t>& set) {
    return std::equal(set.begin(), set.end(), unit.begin(), unit.end());
  });
}

// Whether one packet keeps to the configuration.
bool packet_agrees(AVCodecID codec, const StreamConfiguration& configuration, const AVPacket& packet) {
  std::size_t size = 0;
  const std::uint8_t* side = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
  if (side != nullptr) {
    const auto units = configuration_units(codec, Bytes(side, size));
    if (!units) return false;
    for (const std::vector<std::uint8_t>& unit : *units) {
      if (ffmpeg::is_parameter_set_unit(codec, unit) && !held(configuration, unit)) return false;
    }
  }
  // A packet may carry side data alone; with no payload there is nothing left to disagree.
  if (packet.data == nullptr || packet.size <= 0) return true;
  return bitstream::nal_scan::walk_units(Bytes(packet.data, static_cast<std::size_t>(packet.size)), configuration.length_size,
                      [&](Bytes unit) { return !ffmpeg::is_parameter_set_unit(codec, unit) || held(configuration, unit); });
}

}  // namespace

bool video_parameter_sets_change(AVFormatContext* input, int stream) {
  if (input == nullptr || stream < 0 || static_cast<unsigned>(stream) >= input->nb_streams) return false;
  const AVCodecParameters& parameters = *input->streams[stream]->codecpar;
  const AVCodecID codec = parameters.codec_id;
  if (parameters.codec_type != AVMEDIA_TYPE_VIDEO || (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC)) {
    return false;
  }
  const std::optional<StreamConfiguration> configuration = ffmpeg::stream_configuration(parameters);
  // With no configuration to compare with, the stream counts as changing.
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
  // Only a clean end of file proves that no set changed; a read error leaves the rest unknown.
  return status != AVERROR_EOF;
}

bool parameter_sets_in_band(OutputContainer container, const std::filesystem::path& path) {
  if (!is_apple_container(container)) return false;
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, path) < 0) return false;
  return video_parameter_sets_change(input.get(), ffmpeg::best_video_stream(input.get()));
}

}  // namespace veltrane::media::convert
