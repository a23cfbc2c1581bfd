#include "media/range/range_layered_sets.h"

#include <algorithm>

#include "media/copy/delivered_picture_times.h"
#include "media/foundation/bitstream/hevc_parameter_sets.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::range {
namespace {

unsigned layer_of(std::span<const std::uint8_t> unit) { return ((unit[0] & 1U) << 5) | (unit[1] >> 3); }

// The highest layer of the parameter sets in `data` (Annex B, or units behind
// `length_size`-byte lengths); 0 when it holds none above the base layer or
// does not parse.
unsigned highest_set_layer(std::span<const std::uint8_t> data, std::uint64_t length_size) {
  unsigned highest = 0;
  bitstream::hevc_transport_detail::visit_units(
      data, length_size, [&highest](std::span<const std::uint8_t> unit) { highest = std::max(highest, layer_of(unit)); });
  return highest;
}

// The first key packet of `stream`: a multi-layer stream repeats its sets
// there (a transport stream's only ones), and a muxer's configuration holds
// those of the stream's first packet.
unsigned first_key_packet_layer(const std::string& path, int stream, std::uint64_t length_size) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input(input, path) < 0) return 0;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return 0;
  // Far more packets than any stream puts before its first key picture.
  constexpr int kPacketsRead = 4096;
  for (int read = 0; read < kPacketsRead && av_read_frame(input.get(), packet.get()) >= 0; ++read) {
    const bool key = packet->stream_index == stream && (packet->flags & AV_PKT_FLAG_KEY) != 0;
    const unsigned layer = key ? highest_set_layer({packet->data, static_cast<std::size_t>(packet->size)}, length_size) : 0;
    av_packet_unref(packet.get());
    if (key) return layer;
  }
  return 0;
}

}  // namespace

std::optional<std::string> layered_parameter_sets_refusal(const index::SourceSession& session,
                                                          const AVFormatContext* input,
                                                          const std::vector<std::uint64_t>& streams,
                                                          const std::vector<RenderedRangeCheck>& ranges,
                                                          std::string_view way_out) {
  if (input == nullptr) return std::nullopt;
  const int video = copy::delivered_video_stream(input, streams);
  if (video < 0 || input->streams[video]->codecpar->codec_id != AV_CODEC_ID_HEVC) return std::nullopt;
  const AVCodecParameters* parameters = input->streams[video]->codecpar;
  const std::span<const std::uint8_t> extradata(parameters->extradata,
                                                parameters->extradata != nullptr ? parameters->extradata_size : 0);
  // An hvcC record's units stand behind lengths of its own size; Annex B extradata behind start codes.
  const bool record = extradata.size() >= 23 && extradata[0] == 1;
  unsigned layer = 0;
  if (const auto sets = record ? bitstream::hevc_effective_parameter_sets(extradata) : std::nullopt) {
    layer = highest_set_layer(sets->annexb, 0);
  } else if (!extradata.empty()) {
    layer = highest_set_layer(extradata, 0);
  }
  if (layer == 0) layer = first_key_packet_layer(session.read_path, video, record ? (extradata[21] & 3U) + 1 : 0);
  if (layer == 0) return std::nullopt;
  const auto encoded = std::find_if(ranges.begin(), ranges.end(),
                                    [&session](const RenderedRangeCheck& range) { return pictures_encoded(session, range); });
  if (encoded == ranges.end()) return std::nullopt;
  return "video stream " + std::to_string(video) + " is HEVC with parameter sets of layer " + std::to_string(layer) +
         " above its base layer, which no MP4 or MOV sample description holds beside the re-encoded pictures of frames " +
         std::to_string(encoded->first_frame) + " to " + std::to_string(encoded->end_frame) + ": " + std::string(way_out);
}

}  // namespace veltrane::media::range
