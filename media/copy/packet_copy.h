#pragma once
// The pieces the whole-file and selected-stream copies share: a copied output
// stream, the zero-based timestamp shift, and writing a packet directly,
// interleaved or through an HEVC stream's decode clock.

#include <cstdint>
#include <limits>
#include <vector>

#include "media/foundation/ffmpeg/reordered_video_decode_clock.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace veltrane::media::copy {

// How a copy times its packets: from 0 (its smallest timestamp becomes 0, as
// the work files of an edit expect) or at the source's own times, priming
// before 0 included (a delivered file).
enum class CopiedTimes { from_zero, source };

// "No shift": no timestamp was seen.
inline constexpr std::int64_t kNoShift = std::numeric_limits<std::int64_t>::max();

// Folds the packet's pts and dts (each when set), in microseconds, into the
// smallest timestamp seen so far.
void fold_shift(std::int64_t& shift_us, const AVPacket& packet, AVRational time_base);

// The output stream of each source stream of a copy to Matroska, in source
// order; -1 for a stream Matroska cannot store, which is left out and counted
// in `left_out` (when given).
std::vector<int> matroska_stream_map(const AVFormatContext* input, std::uint64_t* left_out);

// Whether a source packet goes into the Matroska copy whose streams `map`
// gives: not when its stream is left out, nor when it is a timed-text sample
// that only marks a gap between cues.
bool matroska_carries_packet(const AVPacket& packet, const AVFormatContext* input, const std::vector<int>& map);

// Adds an output stream for `source`: codec parameters (with their side data)
// in Matroska form, no codec tag, the source time base as a hint, the stream
// attributes, the Blu-ray origin and the bitstream-audio origin tag. 0, or
// AVERROR(ENOMEM) when no stream could be made, the parameter copy's error, or
// AVERROR_INVALIDDATA when the PCM cannot be stored losslessly.
int add_copied_stream(AVFormatContext* output, const AVStream* source, AVStream** created);

// Adds an output stream carrying `source`'s codec parameters (with their side
// data) unchanged, no codec tag, the source time base as a hint and the stream
// attributes; null when it cannot be made.
AVStream* add_unchanged_stream(AVFormatContext* output, const AVStream* source);

// The copy state of one source stream.
struct CopiedStream {
  bool seen = false;                // a packet went through prepare_hevc_matroska_packet
  std::vector<std::uint8_t> hevc;   // its HEVC configuration state
  ffmpeg::ReorderedVideoDecodeClock clock;  // HEVC only
};

// Rescales pts, dts and duration to the output time base and subtracts the
// shift (when there is one) from pts and dts where set; the byte position
// becomes unknown.
void shift_packet(AVPacket& packet, AVRational from, AVRational to, std::int64_t shift_us);

// Shortens a shifted text cue so that it ends by the window's end in the
// output's own ticks: the end rounded to the nearest tick may lie past it.
void end_cue_by_window_end(AVPacket& packet, AVRational time_base, std::int64_t window_end_us);

// Writes a prepared packet: HEVC packets (`hevc_duration` > 0) enter the
// stream's clock, whose front is written when more than 16 wait; others are
// written interleaved or in read order. 0 or a negative FFmpeg error.
int write_copied_packet(AVFormatContext* output, AVPacket& packet, CopiedStream& stream, bool interleave,
                        std::int64_t hevc_duration);

// Empties every clock in stream order; the first negative result.
int drain_decode_clocks(AVFormatContext* output, std::vector<CopiedStream>& streams, bool interleave);

}  // namespace veltrane::media::copy
