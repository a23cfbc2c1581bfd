#pragma once
// A last PES packet whose bytes leave its end unmarked: a video packet of no
// declared length that ends where a transport stream does, its last transport
// packet full, or a program stream's packet that fills its pack with nothing
// after it. Its bytes cannot tell a whole last picture (a multiplexer that
// needed no stuffing) from one broken off on a packet boundary; decoding the
// stream's last access unit strictly can.

#include <string_view>

struct AVInputFormat;

namespace veltrane::media::ffmpeg {

// True when, in `tail` (a transport or program stream's last bytes, read by
// `format`), the last packet of the stream numbered `stream_id` (AVStream::id)
// fails a strict decode (FFmpeg's error explosion, frames marked corrupt or
// concealed) while every packet from the key packet before it on decodes:
// the file broke off inside that packet. False for a last packet that
// decodes, and wherever the tail does not tell (no key packet before the
// last one, no decoder, earlier packets failing too): an unmarked end alone
// never refuses a file.
bool last_access_unit_breaks_off(std::string_view tail, const AVInputFormat* format, int stream_id);

}  // namespace veltrane::media::ffmpeg
