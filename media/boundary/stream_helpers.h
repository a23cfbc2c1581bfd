#pragma once
// Stream helpers shared by the boundary encoder, the segment join, the audits
// and the metadata reports. Internal to media/boundary: other subsystems use
// keyframe_headers.h.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace veltrane::media::boundary {

// True when the stream's real and average frame rates are the same valid
// rational, its time base is valid and its start time is set; then `rate`
// receives the average frame rate and `start` the start time. On false neither
// is written.
bool constant_frame_timing(const AVStream* stream, AVRational& rate, std::int64_t& start);

// The H.264 or HEVC parameter sets of the stream's configuration record (avcC
// or hvcC), each behind a length field of the record's own NAL length size, so
// the bytes can stand in front of a packet of that stream. Empty when there is
// nothing to take, the record is damaged, or a unit is too long for the length
// size (a truncated length would split the unit into garbage).
std::vector<std::uint8_t> codec_parameter_set_prefix(const AVCodecParameters* parameters);

// Puts `bytes` in front of the packet's payload; false when the packet cannot grow.
bool prepend_packet_bytes(AVPacket* packet, std::span<const std::uint8_t> bytes);

// {"error":message}: the bare failure object of the segment join and the audits.
std::string bare_error(const char* message);

// FNV-1a 64 of the bytes as 16 lower-case hexadecimal digits; empty for no bytes.
std::string payload_hash(std::span<const std::uint8_t> bytes);

// True when `actual` carries the payload of `expected`, either exactly or
// with `prefix` (non-empty) in front of it.
bool packet_exact_or_hevc_parameter_prefixed(const AVPacket* expected, const AVPacket* actual,
                                             std::span<const std::uint8_t> prefix);

}  // namespace veltrane::media::boundary
