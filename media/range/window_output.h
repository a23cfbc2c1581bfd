#pragma once
// The Matroska output of a time window: its streams set up from the delivered
// source streams, and the source chapters moved onto the window.

#include <cstdint>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/rational.h>
}

#include "media/copy/window_times.h"
#include "media/foundation/payload/aac_adts.h"

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace veltrane::media::range {

// VELTRANE_FRAME_COUNT and the source's average frame rate on a video output.
void set_navigation_metadata(AVStream* output, const AVStream* source, std::uint64_t frame_count);
// A video output whose pictures were converted to `rate`: its average and
// real rates and its frame-rate tags name that rate, not the source's.
void deliver_converted_frame_rate(AVStream* output, AVRational rate);

// The source's file tags on the window's output, its timecode moved onto the
// window's first picture, source picture `first_frame` of its primary video
// `video_stream` (as that stream's own). False when a tag could not be set.
bool copy_window_file_tags(AVFormatContext* output, const AVFormatContext* input, std::int32_t video_stream,
                           std::uint64_t first_frame);

// Disposition, frame rates, aspect ratio and metadata; an attached picture
// becomes a Matroska attachment. False for a cover that cannot be one.
bool copy_timed_stream_attributes(AVStream* output, const AVStream* source);

// A PGS subtitle without size takes the size of the source's stream `video_stream`.
void supply_bitmap_subtitle_dimensions(AVCodecParameters* output, const AVFormatContext* input,
                                       std::int32_t video_stream);

// The window's ADTS packets keep one configuration: parses `packet` and
// remembers its configuration; false when it does not parse or differs from
// the one remembered.
bool same_adts_configuration(const AVPacket& packet, std::optional<payload::AdtsConfig>& remembered);

// How one delivered source stream becomes a stream of a window's Matroska output.
struct WindowStreamSetup {
  const AVFormatContext* input = nullptr;
  unsigned source_index = 0;
  const AVCodecParameters* parameters = nullptr;  // the source stream's, or a stand-in's (rendered video)
  AVRational time_base{0, 1};
  std::optional<payload::AdtsConfig> adts;         // written as the AAC configuration when set
  std::int32_t initial_padding = 0;                // audio only
  std::int32_t video_stream = -1;                  // the window's primary video stream
  std::uint64_t frame_count = 0;
  const char* setup_failure = "";                  // the message when the stream cannot be made
  AVFieldOrder coded_field_order = AV_FIELD_UNKNOWN;  // primary video: how its pictures are coded, when known
  std::uint64_t first_frame = 0;                   // the source picture the window's primary video starts at
};

// Adds the output stream: parameters (ADTS configuration, PCM in Matroska form,
// padding, no codec tag, the primary video's coded field order), time base, attributes, origins and navigation tags;
// the primary video's timecode names the window's first picture.
// Empty, or the message of the step that failed.
std::string add_window_stream(AVFormatContext* output, const WindowStreamSetup& setup, AVStream** created = nullptr);

// Appends the source chapters overlapping the window, moved so that `base_us`
// becomes 0 (a chapter begun before the window starts at 0, and every chapter
// ends by the window end). False when an allocation failed.
bool copy_window_chapters(AVFormatContext* output, const AVFormatContext* input, const copy::TimedRange& range,
                          std::int64_t base_us, std::uint64_t& written);

// The number of source chapters overlapping the window.
std::uint64_t window_chapter_count(const AVFormatContext* input, const copy::TimedRange& range);

// The latest time (µs) at which the copy of the `index`-th window chapter may
// end on an output spanning `span_us`: the span as the chapter's own time base,
// in which the copy writes it, rounds it. `span_us` itself when there is no such
// chapter.
std::int64_t window_chapter_end_limit_us(const AVFormatContext* input, const copy::TimedRange& range,
                                         std::uint64_t index, std::int64_t span_us);

}  // namespace veltrane::media::range
