#pragma once
// What the window copies and the video-and-audio mux share: finding a stream by
// media type, and moving a packet's timestamps to an origin of their own
// without letting 64-bit arithmetic wrap.

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
}

struct AVFormatContext;
struct AVPacket;

namespace veltrane::media::copy {

// Index of the first (or last) stream of `type` in container order; -1 when none.
int first_stream_of_type(const AVFormatContext* input, AVMediaType type);
int last_stream_of_type(const AVFormatContext* input, AVMediaType type);

// `a` - `b` into `result`; false when it does not fit or would read as "no time".
bool checked_time_difference(std::int64_t a, std::int64_t b, std::int64_t& result);

// Subtracts `origin` from the packet's presentation and decode timestamps where
// set. False, with the packet unchanged, when either result would not fit.
bool subtract_timestamp_origin(AVPacket& packet, std::int64_t origin);

}  // namespace veltrane::media::copy
