/*
 * Builds the error object as one line of JSON, appending members in a fixed order and leaving out
 * those with nothing to name. Text goes through json_quote, so a quotation mark in a message
 * cannot break the object.
 */
#include "media/copy/copy_failure.h"

#include "core/json_text.h"
#include "media/foundation/ffmpeg/error_text.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

namespace veltrane::media::copy {
namespace {

// AV_NOPTS_VALUE is the lowest 64-bit integer, which written as a number would pass for a real
// time.
void append_timestamp(std::string& text, std::int64_t value) {
  if (value == AV_NOPTS_VALUE) {
    text += "null";
  } else {
    core::append_json_integer(text, value);
  }
}

}  // namespace

std::string copy_failure(std::string_view phase, std::string_view message, int ffmpeg_error_code,
                         const AVPacket* packet, AVRational time_base, std::uint64_t packet_index,
                         int stream_index, std::string_view detail) {
  std::string text = "{\"error\":" + core::json_quote(message) + ",\"phase\":" + core::json_quote(phase) +
                     ",\"ffmpeg_error_code\":";
  core::append_json_integer(text, ffmpeg_error_code);
  text += ",\"ffmpeg_error\":" + core::json_quote(ffmpeg::error_text(ffmpeg_error_code));
  // A packet's own index wins over `stream_index`. Without a packet, 0 still names the first
  // stream, while -1 drops the member.
  if (packet != nullptr || stream_index >= 0) {
    text += ",\"stream_index\":";
    core::append_json_integer(text, packet != nullptr ? packet->stream_index : stream_index);
  }
  if (packet != nullptr) {
    text += ",\"packet_index\":";
    core::append_json_unsigned(text, packet_index);
    text += ",\"pts\":";
    append_timestamp(text, packet->pts);
    text += ",\"dts\":";
    append_timestamp(text, packet->dts);
    // pts and dts count in this unit, so it follows them, as text such as "1/1000".
    text += ",\"time_base\":\"";
    core::append_json_integer(text, time_base.num);
    text += '/';
    core::append_json_integer(text, time_base.den);
    text += '"';
  }
  if (!detail.empty()) text += ",\"detail\":" + core::json_quote(detail);
  text += '}';
  return text;
}

}  // namespace veltrane::media::copy
