/*
 * Serialises a finished AudioTimingReport by appending to one string in a fixed key order, without
 * touching any media file.
 */
#include "media/probe/audio_timing_report.h"

#include <algorithm>

#include "core/json_text.h"

namespace veltrane::media::probe {

std::string to_json(const AudioTimingReport& report) {
  // Every failure returns here, so packets stored beside a failure never reach the text.
  switch (report.failure) {
    case AudioTimingFailure::open_failed: return R"({"error":"avformat_open_input failed"})";
    case AudioTimingFailure::stream_info_failed: return R"({"error":"avformat_find_stream_info failed"})";
    case AudioTimingFailure::no_audio_stream: return R"({"error":"no audio stream"})";
    case AudioTimingFailure::none: break;
  }
  // The reservation is capped at 4096 packets, 128 + 80 * 4096 = 327,808 bytes; a longer report
  // still fits, because the string grows as it is appended to.
  std::string text;
  // About 80 characters a packet.
  text.reserve(128 + 80 * std::min<std::size_t>(report.packets.size(), 4096));
  text += R"({"schema":"audio-timing-v1","stream_index":)";
  core::append_json_integer(text, report.stream_index);
  text += ",\"time_base_num\":";
  core::append_json_integer(text, report.time_base_num);
  text += ",\"time_base_den\":";
  core::append_json_integer(text, report.time_base_den);
  text += ",\"packets\":[";
  bool first = true;
  for (const AudioPacketTiming& packet : report.packets) {
    if (!first) text += ',';
    first = false;
    text += "{\"pts\":";
    // Timestamps are written unchecked: a packet without one shows FFmpeg's AV_NOPTS_VALUE, the
    // lowest 64-bit integer.
    core::append_json_integer(text, packet.pts);
    text += ",\"dts\":";
    core::append_json_integer(text, packet.dts);
    text += ",\"duration\":";
    core::append_json_integer(text, packet.duration);
    text += ",\"size\":";
    core::append_json_integer(text, packet.size);
    text += '}';
  }
  text += "]}";
  return text;
}

}  // namespace veltrane::media::probe
