#pragma once
// The container of a written file, decided by the output path's extension
// alone: never by probing content or letting FFmpeg guess. Also the codec word
// of reports.

#include <functional>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

struct AVFormatContext;

namespace veltrane::media::convert {

// Callers compare by number (elementary or unsupported is >= 9): the order is fixed.
enum class OutputContainer : int {
  matroska = 0,
  mp4 = 1,
  mov = 2,
  mpeg_ps = 3,
  mpegts = 4,
  wtv = 5,
  dvr_ms = 6,
  topfield_rec = 7,
  mxf = 8,
  elementary = 9,
  unsupported = 10,
};

// The extension of the last path component (split at '\' and '/', both being
// separators of the editor's paths), with its dot, ASCII lower-cased; empty for
// no dot, a leading dot only (".mkv"), "." and "..".
std::string lower_extension(std::string_view path);

OutputContainer output_container_for_path(std::string_view path);

// The containers of the extension table (elementary streams last) for which
// `included` says true, each as its report word and its extensions:
// "matroska (.mkv), mp4 (.mp4, .m4v), ...".
std::string container_list(const std::function<bool(OutputContainer)>& included);

// The refusal of an output whose extension names no container `writes`
// holds, in one sentence: the file, its extension, the containers written
// and, for WebM (a form of Matroska), that .mkv holds the same streams.
std::string unsupported_extension_detail(std::string_view output,
                                         const std::function<bool(OutputContainer)>& writes);

// The report word ("matroska", "mp4", ..., "elementary"); "unsupported" for 10
// and anything out of range.
const char* output_container_name(OutputContainer container);

// FFmpeg's muxer; null for elementary, unsupported and out-of-range values.
// An MPEG program stream is "vob" (MPEG-2) when the flag is set, else "mpeg".
const char* muxer_name(OutputContainer container, bool mpeg2_program_stream);

// True when a video, audio or subtitle stream holds anything but MPEG-1 video
// or MPEG audio layers I to III, which the MPEG-1 system stream cannot carry.
bool requires_mpeg2_program_stream(const AVFormatContext* input);

// How a stream written as `written` (of media type `written_type`) into
// `container` may read back: always of the same media type (a stream the
// reader hands back as private data is not the one written), and as itself or
// as what the container's reader cannot tell it apart from (big-endian PCM in
// a program stream as pcm_dvd, MPEG audio layers in MP4 and MOV as "mp3", the
// one object type they share, and in transport streams, whose stream type
// names no layer, as "mp3" until a reader has parsed a frame of it, which a
// reader following the writer may not yet have). The last is stored unchanged under another
// name, so a reader of it compares the packets as well (`renamed_by_container`).
bool read_back_codec_matches(OutputContainer container, AVMediaType written_type, AVCodecID written,
                             AVMediaType read_type, AVCodecID read);

// MP4 and MOV: the containers written by FFmpeg's one MOV muxer family.
bool is_apple_container(OutputContainer container);
// MPEG-TS and its Topfield .rec form.
bool is_transport_container(OutputContainer container);

// Text subtitle codecs the remux turns into MP4/MOV timed text.
bool is_text_subtitle_for_apple(AVCodecID codec);

// True when `container` stores `written` as is but its reader names it
// otherwise: the read-back then proves the packets the same.
bool renamed_by_container(OutputContainer container, AVCodecID written);

// True for the containers whose muxer records a video stream's display
// matrix (MP4 and MOV). Matroska working files keep it in a stream tag
// (media/foundation/ffmpeg/stream_side_data.h); a Matroska file delivered to
// a user, like every other container, cannot show it to players.
bool records_display_matrix(OutputContainer container);

// FFmpeg's codec name, or "unknown".
std::string codec_name(AVCodecID codec);

}  // namespace veltrane::media::convert
