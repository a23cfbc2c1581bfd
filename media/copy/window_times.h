#pragma once
// The window of the time-window copies and their audits: a frame range becomes
// a window in microseconds, and each packet is judged against it. Times are
// signed microseconds; AV_NOPTS_VALUE is "no time".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

#include "media/copy/export_progress.h"
#include "media/foundation/bitstream/random_access_packet.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace veltrane::media::copy {

struct RangeStreamSelection;

// How a window's audio ends: with every coded frame overlapping it (a join
// after it decides the frame straddling its end); or (a window delivered as it
// stands, no join after it) with that frame kept only while at most half of it
// lies past the last picture, so that the audio ends within half a frame of its
// video as a join would leave it; or, for a window reaching the source's last
// picture, with all the source's coded audio from the window's start on: the
// source ends where its audio ends (interleaved PCM is cut at its samples to
// the pictures all the same).
enum class WindowAudioEnd { overlapping, with_pictures, to_source_end };

// The one rule for where an edit's delivered audio ends, told of a kept range
// ending before display frame `end_frame` of a source of `frame_count`
// pictures and whether a join follows it: at the source's end, where the
// source's audio ends; inside it, within half a frame of the last picture's
// end (decided by the window alone, or by the join).
WindowAudioEnd kept_range_audio_end(std::uint64_t end_frame, std::uint64_t frame_count, bool joined);

struct TimedRange {
  std::int32_t video_stream = -1;        // primary video stream of the source
  std::int64_t start_us = AV_NOPTS_VALUE;  // presentation time of the first frame
  std::int64_t end_us = AV_NOPTS_VALUE;    // exclusive end
  bool key_start = false;                 // the first frame's packet is random access
  std::int64_t start_pts = AV_NOPTS_VALUE;  // the first frame's timestamp (stream time base), when the index gave it
  std::int64_t last_pts = AV_NOPTS_VALUE;   // the last frame's timestamp (stream time base), when known
  WindowAudioEnd audio_end = WindowAudioEnd::overlapping;  // the caller's, after the window is found
  bool from_first_picture = false;  // the window starts at the source's first picture
};

// Fills `range` with the window of display frames [first_frame, end_frame):
// from the frame caches or index, else from a verified constant frame grid,
// else by decoding. False when no usable window exists (also when a
// timestamp would not be representable) or, with `require_key_start`, when the
// first frame's packet is not random access. `input` may be left anywhere.
bool determine_range(const std::string& path, AVFormatContext* input, std::uint64_t first_frame,
                     std::uint64_t end_frame, TimedRange& range, bool require_key_start, bool allow_recovery_start);

// The three ways determine_range tries in turn; each fills `range` only when
// it finds a window. Separate so that each can be checked against the others.
bool range_from_index(const std::string& path, AVFormatContext* input, std::uint64_t first_frame,
                      std::uint64_t end_frame, TimedRange& range, bool require_key_start, bool allow_recovery_start);
bool range_from_constant_timing(const std::string& path, AVFormatContext* input, std::uint64_t first_frame,
                                std::uint64_t end_frame, TimedRange& range, bool require_key_start,
                                bool allow_recovery_start);
bool range_by_decoding(const std::string& path, AVFormatContext* input, std::uint64_t first_frame,
                       std::uint64_t end_frame, TimedRange& range, bool require_key_start, bool allow_recovery_start);

// When a video packet's picture is shown, in its stream's time base: its pts;
// without one, where the stream shows its pictures in decode order (an AVI
// keeps decode times only, and H.264 without B pictures has no reordering
// delay), its dts; otherwise no time.
std::int64_t packet_shown_time(const AVPacket& packet, const AVStream* stream);

// pts, else dts, in microseconds.
std::int64_t packet_start_us(const AVPacket& packet, const AVStream* stream);
// Start plus the packet's duration, or an audio frame's length, or 1 µs.
std::int64_t packet_end_us(const AVPacket& packet, const AVStream* stream);
// dts, else pts, in microseconds.
std::int64_t packet_decode_us(const AVPacket& packet, const AVStream* stream);

// Whether the packet belongs to the window: video frames starting inside it,
// coded audio before a window from the source's first picture that the source
// hides (its skip-samples side data skips its start: an encoder's priming),
// text cues shown on one of its pictures (overlapping it and starting no later
// than its last picture), interleaved PCM with a sample inside it, coded audio
// frames overlapping it (ending as `range.audio_end` says), every other packet
// overlapping it. `start_memory`
// (one per source stream, no time at first) stands in for packets without
// timestamps; `split` is set for a text cue reaching past either window edge.
bool selected_packet(const AVPacket& packet, const AVFormatContext* input, const TimedRange& range,
                     std::uint64_t& video_packets, std::vector<std::int64_t>& start_memory, bool& split);

// Cuts a selected interleaved PCM packet down to the samples inside the
// window, moving its timestamps and duration with its first kept sample: PCM
// can be cut at any sample, so each window keeps exactly its own span of audio
// however large the source's packets are. Coded audio keeps whole frames.
// False when none of the packet's samples lies in the window (selected_packet
// does not select such a packet); every other packet is left as it is.
bool keep_audio_within_window(AVPacket& packet, const AVStream* stream, const TimedRange& range);

bool is_text_subtitle(const AVCodecParameters* parameters);
// AAC-LC without extradata: its packets carry ADTS headers.
bool is_adts_aac(const AVCodecParameters* parameters);

// Watches the primary video in decode order for a picture the window keeps
// that comes after one it leaves out past its end: a B picture displayed
// before an anchor the window stops short of needs that anchor to decode
// (MPEG-2 open GOPs, H.264 and HEVC ending inside a group), so such an end is
// no clean cut.
class WindowEndAnchors {
 public:
  // `start_us` is the packet's start (or its stream's remembered one),
  // `selected` whether the window keeps it.
  void observe(std::int64_t start_us, bool selected, const TimedRange& range);
  bool kept_picture_without_anchor() const { return orphaned_; }

 private:
  bool left_out_after_end_ = false;
  bool orphaned_ = false;
};

// Says when a pass has read far enough past the window: every delivered audio
// stream has shown 2 packets at or after the end, every delivered video stream
// its decoder delay plus 4; never before the file's end for a window whose
// audio runs to the source's end.
class RangeEndTracker {
 public:
  RangeEndTracker(const AVFormatContext* input, const TimedRange& range, const RangeStreamSelection& selection);
  void observe(const AVPacket& packet);
  // Never true when no stream takes part.
  bool done() const;

 private:
  const AVFormatContext* format_;
  std::int64_t end_us_;
  std::vector<std::uint64_t> after_end_;
  std::vector<std::uint64_t> required_after_end_;
};

// Seeks backward to 10 s before the window (not before the stream start);
// failures leave the input where it stands.
void seek_to_range_start(AVFormatContext* input, const TimedRange& range);

// Opens and probes a source; PNG covers without size get their IHDR size.
// Program streams and AVI with MPEG-4 video read with FFmpeg's generated
// presentation times, which those containers leave off reordered pictures.
// `error_code` (when given) receives the failing FFmpeg result, else 0.
bool open_source(const std::string& path, ffmpeg::FormatInputHandle& input, int* error_code = nullptr);

// Progress from a video packet's place in [start_us, end_us): base + span × fraction.
void packet_progress(ExportProgressReporter& reporter, std::string_view text, const AVPacket& packet,
                     const AVFormatContext* format, std::int64_t start_us, std::int64_t end_us, double base,
                     double span);

struct PacketIdentity {
  bool valid = false;
  std::int64_t position = -1;
  std::int64_t pts = AV_NOPTS_VALUE;
  std::int64_t dts = AV_NOPTS_VALUE;
  std::vector<std::uint8_t> payload;
};

PacketIdentity identify_packet(const AVPacket* packet);

// Initial padding per source stream for a window whose first audio packets are
// `first_audio`: an AC-3 track cut after its first packet keeps no padding that
// fitted in that packet; every other track keeps the source's.
std::vector<std::int32_t> remaining_initial_audio_padding(const std::string& path, const AVFormatContext* input,
                                                          const std::vector<PacketIdentity>& first_audio);


// The arguments of a call on a window with a rendered boundary video.
struct BoundaryTimedCall {
  const std::string& source;
  const std::string& boundary_video;
  const std::string& output;
  std::uint64_t first_frame;
  std::uint64_t end_frame;
  const ExportProgress& progress;
  const std::vector<std::uint64_t>& streams;
  WindowAudioEnd audio_end = WindowAudioEnd::overlapping;
  // The rate the boundary video's pictures were converted to, which the
  // delivered video then carries; 0/1: the source's.
  AVRational converted_rate{0, 1};
};

}  // namespace veltrane::media::copy
