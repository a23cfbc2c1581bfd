/*
 * Reads "timecode" tags from streams and files and works out the tags a delivery needs when it
 * starts later in the source. The file's tag and the stream's tag go through the same counting, at
 * the video's frame rate. A missing tag, an unusable rate or unreadable text gives none, not an
 * error. move_file_timecode changes only a tag that is already there, so the source's metadata has
 * to be on the output before it runs.
 */
#include "media/foundation/ffmpeg/stream_timecode.h"

#include <limits>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/timecode.h>
}

namespace veltrane::media::ffmpeg {
namespace {

std::optional<std::string> timecode_tag(const AVDictionary* metadata) {
  const AVDictionaryEntry* entry = av_dict_get(metadata, "timecode", nullptr, 0);
  // An empty value counts as no tag.
  if (entry == nullptr || entry->value == nullptr || entry->value[0] == '\0') return std::nullopt;
  return std::string(entry->value);
}

// `start`, naming the first picture of `video`, moved on by `frame` pictures.
std::optional<std::string> count_timecode(const std::optional<std::string>& start, const AVStream* video,
                                          std::uint64_t frame) {
  // av_timecode_make_string takes the picture number as an int; a larger one would be cut by the
  // cast below.
  if (!start || video == nullptr || frame > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  AVRational rate = video->avg_frame_rate;
  // The average rate comes first; r_frame_rate stands in when the average is unknown.
  if (rate.num <= 0 || rate.den <= 0) rate = video->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return std::nullopt;
  AVTimecode timecode{};
  // The text sets the starting picture and the drop-frame flag. "01:00:00:00" at 25/1 with `frame`
  // 50 gives "01:00:02:00"; "00:00:59;29" at 30000/1001 with 1 gives "00:01:00;02".
  if (av_timecode_init_from_string(&timecode, rate, start->c_str(), nullptr) < 0) return std::nullopt;
  char text[AV_TIMECODE_STR_SIZE] = {};
  av_timecode_make_string(&timecode, text, static_cast<int>(frame));
  return std::string(text);
}

}  // namespace

std::optional<std::string> stream_timecode(const AVStream* stream) {
  if (stream == nullptr) return std::nullopt;
  return timecode_tag(stream->metadata);
}

std::optional<std::string> file_timecode(const AVFormatContext* file) {
  if (file == nullptr) return std::nullopt;
  return timecode_tag(file->metadata);
}

std::optional<std::string> timecode_at_frame(const AVStream* stream, std::uint64_t frame) {
  return count_timecode(stream_timecode(stream), stream, frame);
}

std::optional<std::string> delivered_timecode(const AVStream* video, std::uint64_t first_delivered) {
  if (first_delivered == 0) return std::nullopt;
  return timecode_at_frame(video, first_delivered);
}

DeliveredTimecodes delivered_timecodes(const AVFormatContext* source, const AVStream* video,
                                       std::uint64_t first_delivered) {
  DeliveredTimecodes timecodes;
  if (first_delivered == 0) return timecodes;
  // A file has no frame rate of its own, so its tag is counted at the video's. Either result can
  // be none while the other is set.
  timecodes.file = count_timecode(file_timecode(source), video, first_delivered);
  timecodes.video = delivered_timecode(video, first_delivered);
  return timecodes;
}

int move_file_timecode(AVFormatContext* output, const DeliveredTimecodes& timecodes) {
  if (output == nullptr || !timecodes.file || !file_timecode(output)) return 0;
  const int status = av_dict_set(&output->metadata, "timecode", timecodes.file->c_str(), 0);
  return status < 0 ? status : 0;
}

std::optional<std::string> muxed_timecode_track(const AVFormatContext* output, const AVStream* video) {
  if (video == nullptr || video->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return std::nullopt;
  std::optional<std::string> value = file_timecode(output);
  // The stream's tag is tried only when the file has none, not when the file's tag turns out
  // unreadable.
  if (!value) value = stream_timecode(video);
  if (!value) return std::nullopt;
  AVTimecode timecode{};
  // Parsing is only a check here, and the tag's own text is returned. Unlike count_timecode, it
  // does not fall back to r_frame_rate.
  if (av_timecode_init_from_string(&timecode, video->avg_frame_rate, value->c_str(), nullptr) < 0) return std::nullopt;
  return value;
}

bool is_timecode_track(const AVStream* stream) {
  return stream != nullptr && stream->codecpar->codec_type == AVMEDIA_TYPE_DATA &&
         stream->codecpar->codec_tag == MKTAG('t', 'm', 'c', 'd');
}

}  // namespace veltrane::media::ffmpeg
