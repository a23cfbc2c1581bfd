#pragma once
// How the multiplex times a packet it reads: missing timestamps are taken from
// each other or from where the stream is expected to continue, and a packet
// without a duration lasts one frame of its codec.

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

namespace veltrane::media::convert {

// One frame in `time_base` (at least 1): video at `frame_rate` (FFmpeg's
// guess for the stream); audio with a known sample rate 1152 samples for MP2
// and MP3, 1536 for AC-3 and E-AC-3, 1024 for anything else; otherwise 1.
std::int64_t fallback_packet_duration(AVMediaType type, AVCodecID codec, int sample_rate, AVRational frame_rate,
                                      AVRational time_base);

struct PacketTiming {
  std::int64_t pts = AV_NOPTS_VALUE;
  std::int64_t dts = AV_NOPTS_VALUE;
  std::int64_t duration = 0;
};

// Fills in a read packet's timing: without a decode time it takes the
// presentation time and the other way round, without both the stream's
// expected next time for both; a duration of 0 or less becomes `fallback`.
// Then `expected` becomes the larger of itself and dts + duration. False
// (nothing changed) when that sum leaves the signed 64-bit range.
bool place_read_packet(PacketTiming& timing, std::int64_t fallback, std::int64_t& expected);

}  // namespace veltrane::media::convert
