/*
 * Builds the output side of a time window written to Matroska: streams, file tags and chapters.
 * For each delivered stream, add_window_stream copies the chosen parameters, adapts them to what
 * Matroska can hold, then adds attributes and tags taken from the source stream. Chapter copying,
 * counting and end limits share one overlap test, so they agree on which chapters belong to the
 * window and in what order. Nothing is kept between calls; results go into the caller's output
 * context and reference arguments.
 */
#include "media/range/window_output.h"

#include <algorithm>
#include <string>

#include "media/copy/copy_attributes.h"
#include "media/copy/window_times.h"
#include "media/foundation/ffmpeg/output_chapters.h"
#include "media/foundation/ffmpeg/statistics_tags.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "media/foundation/ffmpeg/stream_timecode.h"
#include "media/foundation/payload/aac_adts.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/pcm_matroska.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace veltrane::media::range {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};

// Overlap is strict at both ends, so a chapter that merely touches the window is out: for a window
// of 10 s to 20 s, a chapter of 5 s to 10 s is rejected and one of 19 s to 30 s accepted. Both
// times are written even when the answer is false, in source time and not clipped.
bool chapter_in_window(const AVChapter* chapter, const copy::TimedRange& range, std::int64_t& start_us,
                       std::int64_t& end_us) {
  start_us = av_rescale_q(chapter->start, chapter->time_base, kMicroseconds);
  end_us = av_rescale_q(chapter->end, chapter->time_base, kMicroseconds);
  return end_us > range.start_us && start_us < range.end_us;
}

}  // namespace

// Leaves audio, subtitles and cover pictures untagged. The rate is the source's average rate, kept
// as two integers so that a rate such as 24000/1001 is not rounded.
void set_navigation_metadata(AVStream* output, const AVStream* source, std::uint64_t frame_count) {
  if (output == nullptr || source == nullptr || source->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
      ffmpeg::is_attached_picture(source)) {
    return;
  }
  av_dict_set(&output->metadata, "VELTRANE_FRAME_COUNT", std::to_string(frame_count).c_str(), 0);
  av_dict_set(&output->metadata, "VELTRANE_FRAME_RATE_NUM", std::to_string(source->avg_frame_rate.num).c_str(), 0);
  av_dict_set(&output->metadata, "VELTRANE_FRAME_RATE_DEN", std::to_string(source->avg_frame_rate.den).c_str(), 0);
}

// Call this after add_window_stream, which writes the source's rate under the same two keys and
// would otherwise overwrite the converted one. The frame count tag is left as it was.
void deliver_converted_frame_rate(AVStream* output, AVRational rate) {
  output->avg_frame_rate = rate;
  output->r_frame_rate = rate;
  av_dict_set(&output->metadata, "VELTRANE_FRAME_RATE_NUM", std::to_string(rate.num).c_str(), 0);
  av_dict_set(&output->metadata, "VELTRANE_FRAME_RATE_DEN", std::to_string(rate.den).c_str(), 0);
}

bool copy_window_file_tags(AVFormatContext* output, const AVFormatContext* input, std::int32_t video_stream,
                           std::uint64_t first_frame) {
  if (ffmpeg::copy_metadata_without_statistics(&output->metadata, input->metadata) < 0) return false;
  // Without a valid video stream there is no frame to derive a timecode from, so the copied tags
  // alone count as success.
  if (video_stream < 0 || video_stream >= static_cast<std::int32_t>(input->nb_streams)) return true;
  return ffmpeg::move_file_timecode(output, ffmpeg::delivered_timecodes(input, input->streams[video_stream],
                                                                        first_frame)) >= 0;
}

bool copy_timed_stream_attributes(AVStream* output, const AVStream* source) {
  if (output == nullptr || source == nullptr) return false;
  copy::copy_common_stream_attributes(output, source);
  copy::keep_source_time_base(output, source);
  output->r_frame_rate = source->r_frame_rate;
  return payload::prepare_attached_artwork(output, source, true);
}

void supply_bitmap_subtitle_dimensions(AVCodecParameters* output, const AVFormatContext* input,
                                       std::int32_t video_stream) {
  if (output == nullptr || input == nullptr || video_stream < 0 ||
      video_stream >= static_cast<std::int32_t>(input->nb_streams)) {
    return;
  }
  // One missing dimension is enough to replace both, so 1920x0 takes the width and height of the
  // video together rather than mixing two sources.
  if (output->codec_id != AV_CODEC_ID_HDMV_PGS_SUBTITLE || (output->width > 0 && output->height > 0)) return;
  output->width = input->streams[video_stream]->codecpar->width;
  output->height = input->streams[video_stream]->codecpar->height;
}

// Call it packet by packet with the same `remembered`: the first readable packet sets it, and
// later ones must match its sampling frequency index and channel configuration. Other fields may
// differ, and the latest packet's values are then kept. A refused packet leaves `remembered`
// unchanged.
bool same_adts_configuration(const AVPacket& packet, std::optional<payload::AdtsConfig>& remembered) {
  const auto parsed = payload::parse_adts_packet(&packet);
  if (!parsed || (remembered && (remembered->sampling_frequency_index != parsed->first.sampling_frequency_index ||
                                 remembered->channel_configuration != parsed->first.channel_configuration))) {
    return false;
  }
  remembered = parsed->first;
  return true;
}

// Returns an empty string on success, otherwise the error text. A failure after the stream is
// created leaves it in `output`, so the caller cannot simply retry on the same context; `created`
// is set only on success. The parameters are a deep copy, so the changes below never reach
// `setup.parameters`.
std::string add_window_stream(AVFormatContext* output, const WindowStreamSetup& setup, AVStream** created) {
  const AVStream* source = setup.input->streams[setup.source_index];
  AVStream* stream = avformat_new_stream(output, nullptr);
  // The parameters may be the window's own; the side data (a rotation, HDR
  // records) is the source stream's.
  if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, setup.parameters) < 0 ||
      ffmpeg::copy_stream_side_data(stream, source) < 0) {
    return setup.setup_failure;
  }
  // ADTS AAC with no frame in the window (a last range of a single picture)
  // takes the configuration its stream's parameters name, as its frames
  // elsewhere carry it, so that it joins the ranges around it.
  std::optional<payload::AdtsConfig> adts = setup.adts;
  if (!adts && copy::is_adts_aac(setup.parameters)) adts = payload::adts_config_of(setup.parameters);
  if (adts && !adts->apply(stream->codecpar)) return "AAC configuration allocation failed";
  // Only the primary video takes the probed field order; an unknown one leaves the copied
  // parameters as they are.
  if (static_cast<std::int32_t>(setup.source_index) == setup.video_stream &&
      setup.coded_field_order != AV_FIELD_UNKNOWN) {
    stream->codecpar->field_order = setup.coded_field_order;
  }
  if (!payload::normalize_pcm_parameters_for_matroska(stream->codecpar)) {
    return "PCM stream cannot be represented losslessly in the Matroska working container";
  }
  if (!payload::normalize_hevc_parameters_for_matroska(stream->codecpar)) {
    return "HEVC parameter sets cannot be stored as the Matroska configuration record";
  }
  payload::normalize_subtitle_parameters_for_matroska(stream->codecpar);
  if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream->codecpar->initial_padding = setup.initial_padding;
  // A tag from the source container may not suit Matroska; zero lets the muxer choose its own.
  stream->codecpar->codec_tag = 0;
  supply_bitmap_subtitle_dimensions(stream->codecpar, setup.input, setup.video_stream);
  stream->time_base = setup.time_base;
  // Both pointers are non-null here, so false can only come from preparing the artwork, hence the
  // message.
  if (!copy_timed_stream_attributes(stream, source)) {
    return "attached artwork is invalid or unsupported; repair or remove the cover image before export";
  }
  payload::mark_pcm_bluray_origin(stream, source);
  // The source's codec is tested, not the output's, because `setup.parameters` may describe a
  // different codec from the one the stream came from.
  if (source->codecpar->codec_id == AV_CODEC_ID_DOLBY_E) {
    av_dict_set(&stream->metadata, payload::kBitstreamAudioOriginKey, "dolby_e", 0);
  } else if (source->codecpar->codec_id == AV_CODEC_ID_S302M) {
    av_dict_set(&stream->metadata, payload::kBitstreamAudioOriginKey, "s302m", 0);
  }
  set_navigation_metadata(stream, source, setup.frame_count);
  if (static_cast<std::int32_t>(setup.source_index) == setup.video_stream) {
    if (const auto timecode = ffmpeg::delivered_timecode(source, setup.first_frame);
        timecode && av_dict_set(&stream->metadata, "timecode", timecode->c_str(), 0) < 0) {
      return setup.setup_failure;
    }
  }
  if (created != nullptr) *created = stream;
  return {};
}

// Adds to `written` without resetting it, so the caller sets its starting value; after a failure
// it still counts the chapters already appended.
bool copy_window_chapters(AVFormatContext* output, const AVFormatContext* input, const copy::TimedRange& range,
                          std::int64_t base_us, std::uint64_t& written) {
  for (unsigned i = 0; i < input->nb_chapters; ++i) {
    const AVChapter* from = input->chapters[i];
    std::int64_t start_us = 0;
    std::int64_t end_us = 0;
    if (!chapter_in_window(from, range, start_us, end_us)) continue;
    // A chapter already open at the window's start begins at 0, even if `base_us` lies earlier.
    // With a window of 10 s to 20 s, a base of 9.98 s and millisecond ticks, a chapter of 5 s to
    // 12 s becomes 0 to 2020, and one of 18 s to 25 s becomes 8020 to 10020.
    const std::int64_t start =
        start_us > range.start_us ? av_rescale_q(start_us - base_us, kMicroseconds, from->time_base) : 0;
    const std::int64_t end = av_rescale_q(std::min(end_us, range.end_us) - base_us, kMicroseconds, from->time_base);
    if (ffmpeg::append_output_chapter(output, from->id, from->time_base, start, end, from->metadata) < 0) return false;
    ++written;
  }
  return true;
}

std::uint64_t window_chapter_count(const AVFormatContext* input, const copy::TimedRange& range) {
  std::uint64_t count = 0;
  for (unsigned i = 0; i < input->nb_chapters; ++i) {
    std::int64_t start_us = 0;
    std::int64_t end_us = 0;
    if (chapter_in_window(input->chapters[i], range, start_us, end_us)) ++count;
  }
  return count;
}

// Gives the latest end allowed for a chapter once `span_us` is rounded to its time base. With
// millisecond ticks, 10000600 us rounds up to 10001000, which is returned; 10000400 rounds down,
// so the span itself is returned.
std::int64_t window_chapter_end_limit_us(const AVFormatContext* input, const copy::TimedRange& range,
                                         std::uint64_t index, std::int64_t span_us) {
  std::uint64_t seen = 0;
  for (unsigned i = 0; i < input->nb_chapters; ++i) {
    const AVChapter* chapter = input->chapters[i];
    std::int64_t start_us = 0;
    std::int64_t end_us = 0;
    // `seen` advances only for overlapping chapters because the test short-circuits, so `index`
    // counts chapters as copy_window_chapters writes them, not as the source numbers them. An
    // index past the last one falls through to the plain span.
    if (!chapter_in_window(chapter, range, start_us, end_us) || seen++ != index) continue;
    const std::int64_t ticks = av_rescale_q(span_us, kMicroseconds, chapter->time_base);
    return std::max(span_us, av_rescale_q(ticks, chapter->time_base, kMicroseconds));
  }
  return span_us;
}

}  // namespace veltrane::media::range
