#include "media/foundation/ffmpeg/stream_timecode.h"

#include <limits>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/timecode.h>
}

namespace veltrane::media::ffmpeg {

std::optional<std::string> stream_timecode(const AVStream* stream) {
  if (stream == nullptr) return std::nullopt;
  const AVDictionaryEntry* entry = av_dict_get(stream->metadata, "timecode", nullptr, 0);
  if (entry == nullptr || entry->value == nullptr || entry->value[0] == '\0') return std::nullopt;
  return std::string(entry->value);
}

std::optional<std::string> timecode_at_frame(const AVStream* stream, std::uint64_t frame) {
  const std::optional<std::string> start = stream_timecode(stream);
  if (!start || frame > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
  AVRational rate = stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return std::nullopt;
  AVTimecode timecode{};
  if (av_timecode_init_from_string(&timecode, rate, start->c_str(), nullptr) < 0) return std::nullopt;
  char text[AV_TIMECODE_STR_SIZE] = {};
  av_timecode_make_string(&timecode, text, static_cast<int>(frame));
  return std::string(text);
}

std::optional<std::string> delivered_timecode(const AVStream* video, std::uint64_t first_delivered) {
  if (first_delivered == 0) return std::nullopt;
  return timecode_at_frame(video, first_delivered);
}

bool is_timecode_track(const AVStream* stream) {
  return stream != nullptr && stream->codecpar->codec_type == AVMEDIA_TYPE_DATA &&
         stream->codecpar->codec_tag == MKTAG('t', 'm', 'c', 'd');
}

}  // namespace veltrane::media::ffmpeg
