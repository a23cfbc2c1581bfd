#pragma once
// The error object of the stream copies: what failed, FFmpeg's code and, when a
// packet was involved, which one.

#include <cstdint>
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/rational.h>
}

struct AVPacket;

namespace veltrane::media::copy {

// One line: "error", "phase", "ffmpeg_error_code", "ffmpeg_error", then
// "stream_index" (the packet's, else `stream_index` when not negative) and, with
// a packet, "packet_index", "pts", "dts" (null when unset) and "time_base".
// Callers with nothing to name pass no packet, 0/1, 0 and -1. A `detail`
// sentence (which file, and why) ends the object when given.
std::string copy_failure(std::string_view phase, std::string_view message, int ffmpeg_error_code,
                         const AVPacket* packet, AVRational time_base, std::uint64_t packet_index,
                         int stream_index, std::string_view detail = {});

}  // namespace veltrane::media::copy
