#include "media/boundary/hdr10_probe.h"

#include <cmath>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "media/boundary/stream_helpers.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/stream_choice.h"

namespace veltrane::media {

namespace {

// The rational times `scale`, rounded, when it lands inside [0, limit].
std::optional<std::int64_t> scaled(AVRational value, double scale, double limit) {
  if (value.den <= 0) return std::nullopt;
  const double product = static_cast<double>(value.num) / value.den * scale;
  if (!std::isfinite(product)) return std::nullopt;
  const double rounded = std::nearbyint(product);
  if (rounded < 0.0 || rounded > limit) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

std::string hdr10_x265_parameters(const AVMasteringDisplayMetadata* display, const AVContentLightMetadata* light) {
  if (display == nullptr || !display->has_primaries || !display->has_luminance) return {};
  // x265 keeps chromaticities in 16 bits and luminances in 32.
  constexpr double chromaticity_limit = 65535.0;
  constexpr double luminance_limit = 4294967295.0;
  std::string text = "master-display=";
  auto point = [&](const char* name, const AVRational xy[2]) {
    const auto x = scaled(xy[0], 50000.0, chromaticity_limit);
    const auto y = scaled(xy[1], 50000.0, chromaticity_limit);
    if (!x || !y) return false;
    text += name;
    text += '(' + std::to_string(*x) + ',' + std::to_string(*y) + ')';
    return true;
  };
  // FFmpeg's primaries are red, green, blue; x265 reads green, blue, red.
  if (!point("G", display->display_primaries[1]) || !point("B", display->display_primaries[2]) ||
      !point("R", display->display_primaries[0]) || !point("WP", display->white_point))
    return {};
  const auto max_luminance = scaled(display->max_luminance, 10000.0, luminance_limit);
  const auto min_luminance = scaled(display->min_luminance, 10000.0, luminance_limit);
  if (!max_luminance || !min_luminance) return {};
  text += "L(" + std::to_string(*max_luminance) + ',' + std::to_string(*min_luminance) + ')';
  if (light != nullptr) text += ":max-cll=" + std::to_string(light->MaxCLL) + ',' + std::to_string(light->MaxFALL);
  text += ":hdr10=1";
  return text;
}

std::string probe_hdr10_x265_parameters(const std::string& source) {
  auto input = ffmpeg::open_input(source);
  if (!input || avformat_find_stream_info(input.get(), nullptr) < 0) return {};
  const int stream_index = ffmpeg::primary_video_stream(input.get());
  if (stream_index < 0) return {};
  const AVStream* stream = input->streams[stream_index];
  const AVCodec* decoder = ffmpeg::preferred_video_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr) return {};
  ffmpeg::CodecContextHandle context(avcodec_alloc_context3(decoder));
  if (!context || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0 ||
      avcodec_open2(context.get(), decoder, nullptr) < 0)
    return {};
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!packet || !frame) return {};
  auto picture_text = [&]() {
    const AVFrameSideData* display = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    const AVFrameSideData* light = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    return hdr10_x265_parameters(
        display ? reinterpret_cast<const AVMasteringDisplayMetadata*>(display->data) : nullptr,
        light ? reinterpret_cast<const AVContentLightMetadata*>(light->data) : nullptr);
  };
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    const bool ours = packet->stream_index == stream_index;
    const int sent = ours ? avcodec_send_packet(context.get(), packet.get()) : 0;
    av_packet_unref(packet.get());
    if (sent < 0) return {};
    if (ours && avcodec_receive_frame(context.get(), frame.get()) >= 0) return picture_text();
  }
  if (avcodec_send_packet(context.get(), nullptr) >= 0 && avcodec_receive_frame(context.get(), frame.get()) >= 0)
    return picture_text();
  return {};
}

}  // namespace veltrane::media
