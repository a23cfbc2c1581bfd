/*
 * Turns what FFmpeg knows of a video stream into the figures the rate rules work from, with a word
 * for where the bit rate came from. The path-based entry opens the file, probes it, picks the best
 * video stream and hands that to the stream-based entry, which callers with an open input can use
 * directly. Stream tags are consulted only when the codec parameters state no bit rate.
 */
#include "media/transcode/video_rate_source.h"

#include <charconv>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"

namespace veltrane::media::transcode {

namespace {

// A tag value that is a decimal integer and nothing else, above 0.
std::int64_t tag_bit_rate(const AVStream& stream, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(stream.metadata, key, nullptr, AV_DICT_MATCH_CASE);
  if (entry == nullptr || entry->value == nullptr) return 0;
  const char* begin = entry->value;
  const char* end = begin + std::strlen(begin);
  std::int64_t value = 0;
  // from_chars takes no leading space or plus sign and reports overflow as an error. The stop
  // check rejects trailing text, so "4500000" gives 4500000 but "4500 kb/s" gives 0.
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc{} || stop != end || begin == end) return 0;
  return value > 0 ? value : 0;
}

}  // namespace

VideoRateSourceReading read_video_rate_source(const AVStream& stream) {
  VideoRateSourceReading reading;
  const AVCodecParameters& parameters = *stream.codecpar;
  VideoRateSource& source = reading.source;
  source.codec = video_output_codec_from_name(avcodec_get_name(parameters.codec_id));
  const AVRational rate = stream.avg_frame_rate;
  // Both parts must be above 0 before the division: 30000/1001 gives about 29.97, while an unknown
  // 0/0 falls back to 25.
  source.fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 25.0;
  source.width = parameters.width;
  source.height = parameters.height;
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parameters.format));
  source.bit_depth = format != nullptr ? format->comp[0].depth : 8;

  if (parameters.bit_rate > 0) {
    source.bitrate = parameters.bit_rate;
    reading.basis = "stream-metadata";
  } else if (const std::int64_t tagged = tag_bit_rate(stream, "BPS") > 0 ? tag_bit_rate(stream, "BPS")
                                                                           : tag_bit_rate(stream, "BPS-eng");
             tagged > 0) {
    source.bitrate = tagged;
    reading.basis = "stream-tag";
  }
  // This runs last so that it overrides the basis set above; the bitrate already stored stays.
  if (source.codec == VideoOutputCodec::ffv1 || source.codec == VideoOutputCodec::prores)
    reading.basis = "pixel-rate-estimate";
  return reading;
}

std::optional<VideoRateSourceReading> read_source_video_rate(const std::filesystem::path& path) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input(input, path) < 0 || avformat_find_stream_info(input.get(), nullptr) < 0)
    return std::nullopt;
  const int stream = ffmpeg::best_video_stream(input.get());
  if (stream < 0) return std::nullopt;
  return read_video_rate_source(*input->streams[stream]);
}

}  // namespace veltrane::media::transcode
