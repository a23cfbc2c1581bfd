#pragma once
// The joiner's view of one input (private to the joiner): which streams
// travel, whether two streams can be laid end to end packet for packet, how
// long the input lasts on the output timeline, and the timeline rules that
// the chapters and the packets must share exactly.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct AVFormatContext;
struct AVOutputFormat;
struct AVStream;

namespace veltrane::media::convert {

// Times in signed microseconds.
struct InputTiming {
  std::int64_t start_us = 0;                  // earliest packet time; 0 when no packet counted
  std::int64_t end_us = 1;                    // latest packet end; never before start_us + 1
  std::optional<std::int64_t> video_first_us;  // earliest time of the first video stream
  std::optional<std::int64_t> video_end_us;    // latest packet end of the first video stream
  std::uint64_t frame_count = 0;               // video packets, or the input's own frame-count tag
  // The first video stream's pictures times their constant frame duration,
  // where that agrees with the span its rounded times give: the span without
  // the rounding of a millisecond clock.
  std::optional<std::int64_t> exact_span_us;
  // The first video stream's pictures as read: their shown times in file
  // order, in ticks of its clock, whether each had a presentation time of its
  // own, and where the last one ends (its time plus its duration).
  std::vector<std::int64_t> video_shown;
  int video_stream = -1;  // its index in the input
  AVRational video_clock{0, 1};
  std::vector<AVRational> video_rates;  // the constant rates it may keep (copy::stream_picture_rates)
  bool video_all_pts = true;
  std::optional<std::int64_t> video_end_ticks;
};

// Where the input's timeline is pinned: the first time of its first video
// stream, else its first packet.
std::int64_t timing_anchor(const InputTiming& timing);
// The last end of its first video stream, else its last packet end.
std::int64_t timing_end_anchor(const InputTiming& timing);
// The exact span when known, else end anchor minus anchor, at least 1 (held at
// the limit where the difference leaves the 64-bit range).
std::int64_t timing_span(const InputTiming& timing);
// Takes `span_us` (positive) as the input's span and its video's end: its
// pictures' own span, known to the caller from the source they were cut
// from, where the input's last picture carries only a nominal duration (a
// variable rate in Matroska, whose video blocks keep no duration of their own).
void take_picture_span(InputTiming& timing, std::int64_t span_us);
// For the first input: anchor minus its earliest packet, at least 0, so that
// audio starting before the video lands at 0 too.
std::int64_t first_offset(const InputTiming& timing);
// Where the first input's anchor lands: at first_offset, or (`source_times`)
// where it lies in its source, its audio priming before 0 kept there too.
std::int64_t first_placement(const InputTiming& timing, bool source_times);
// The next input's offset: `offset` plus the span; empty when the sum leaves the range.
std::optional<std::int64_t> next_offset(std::int64_t offset, const InputTiming& timing);

// A sum or difference, empty when it leaves the signed 64-bit range.
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b);
// The same held at the nearest limit.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// `t` of `from` in `to`; empty for a missing time and for av_rescale_q's
// overflow answer (the smallest 64-bit value), which is never a time.
std::optional<std::int64_t> rescaled_time(std::int64_t t, AVRational from, AVRational to);

// A video stream that is not a cover picture.
bool is_plain_video(const AVStream* stream);
// A cover picture: video with the attached-picture disposition.
bool is_artwork(const AVStream* stream);

// The text track in which MP4 and MOV keep a second copy of their chapter list.
bool redundant_mp4_chapter_stream(const AVFormatContext* input, const AVStream* stream);

// Appends the indexes of the streams that travel (in stream order) to
// `streams`; empty text when the input can be joined, else the refusal.
std::string join_streams(const AVFormatContext* input, const AVOutputFormat* output, std::vector<unsigned>& streams);

// Whether the candidate's packets can follow the template's in one stream.
bool compatible_streams(const AVCodecParameters& template_stream, const AVCodecParameters& candidate);

// What keeps the candidate's packets from following the template's, as the
// candidate's setting against the template's ("48000 Hz against 44100 Hz" for
// a 48 kHz candidate); empty when they can follow.
std::string stream_difference(const AVCodecParameters& template_stream, const AVCodecParameters& candidate);

// The frame count a VELTRANE_FRAME_COUNT value gives: an unsigned decimal
// number after optional white space and a sign (a minus negates modulo 2^64),
// read up to the first other character. Empty for no digits, an overflow or 0.
std::optional<std::uint64_t> parse_frame_count_tag(const char* value);

// The span of `pictures` pictures at `rate` pictures a second, in
// microseconds, when it lies within 2 ms of `measured_us` (the rounding of a
// millisecond clock at both ends); empty otherwise, or for no rate.
std::optional<std::int64_t> constant_rate_span(std::uint64_t pictures, AVRational rate, std::int64_t measured_us);

// Reads the input (opened, stream information read) from its start to its end
// once; never fails (a read error ends the scan like the end of the file).
// With `path` (the input's file) an MP4 or MOV's last picture lasts what its
// sample table gives it, not its packet's duration as FFmpeg reads it. Only a
// first video stream whose pictures step by one rate gets an exact span.
InputTiming scan_timing(AVFormatContext* input, const std::string& path = {});

// One chapter of one input, in microseconds of the input.
struct ChapterCopy {
  std::int64_t start_us = 0;
  std::int64_t end_us = 0;
  std::string title;
};

// One chapter of the output, in milliseconds of the output timeline.
struct PlacedChapter {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string title;
};

// The inputs' chapters on the output timeline, in input order and each
// input's own order (not sorted), each held within its input's span: one
// that starts at or after the span's end is left out. `chapters` and `timings`
// hold one entry per input, the first input's anchor placed at `first_us`.
// Arithmetic is held at the limits.
std::vector<PlacedChapter> place_chapters(const std::vector<std::vector<ChapterCopy>>& chapters,
                                          const std::vector<InputTiming>& timings, std::int64_t first_us);

// The decode timestamp a non-HEVC video packet is written with (missing values
// are AV_NOPTS_VALUE, all in the output stream's time base): the packet's own
// when it rises above `previous` and is not above `pts`; else derived from
// `previous` and the duration, or from `pts` and the reorder depth
// (`video_delay`, clamped to 0..16); never above `pts`.
std::int64_t repaired_decode_timestamp(std::int64_t pts, std::int64_t dts, std::int64_t duration,
                                       std::int64_t previous, int video_delay);

// Where the joiner writes an audio packet: left out, right where the audio
// already written to its stream ends (laid back to back), or at its own time.
enum class AudioPlacement { left_out, back_to_back, own_time };

// The packet's time on the output timeline by its input's own timing (moved by
// the drift its input took at its seam) is `natural_us`, half its frame
// `half_us`; the stream's audio written so far ends at `written_end_us` (empty
// when none). A packet within half a frame of that end follows it back to
// back, so the drift never grows from seam to seam (a leading one also when
// it is late by the rounding of its input's millisecond times more). One that ends up more
// than half a frame earlier is left out while it `leads` its input (its sound
// is already playing from the input before); later, and any farther gap, it
// keeps its own time. With `video_end_us`, a packet placed so that more than
// half of it lies past that end is left out: it is the frame that straddles
// the cut, and the next input's audio follows without it.
AudioPlacement place_joined_audio(std::int64_t natural_us, std::optional<std::int64_t> written_end_us,
                                  std::int64_t half_us, bool leads, std::optional<std::int64_t> video_end_us);

}  // namespace veltrane::media::convert
