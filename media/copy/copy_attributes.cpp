/*
 * Carries stream properties, metadata and chapters from a source to the output of a copy. Besides
 * plain fields it settles one sample aspect ratio for video and records the source's clock as a
 * "num/den" tag, so that the clock is still known after the output gets another time base.
 * copy_stream_attributes runs the common copy first and then writes the tags. The reading side,
 * source_time_base, accepts a tag only if it parses and, for video, fits the stream's time base or
 * frame rate.
 */
#include "media/copy/copy_attributes.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>
#include <initializer_list>
#include <string>

#include "media/foundation/ffmpeg/output_chapters.h"
#include "media/foundation/ffmpeg/statistics_tags.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libavutil/rational.h>
}

namespace veltrane::media::copy {
namespace {

constexpr const char* kSourceCreationTimeKey = "VELTRANE_SOURCE_CREATION_TIME";

// FFmpeg writes an unknown ratio as 0/1. Requiring both parts to be positive also keeps zero out
// of the divisors further down.
bool is_set(AVRational ratio) { return ratio.num > 0 && ratio.den > 0; }

}  // namespace

// For AV1 a ratio set on the source stream outranks the codec parameters. Otherwise the first set
// candidate wins: with 0/1 in the output's parameters and 16/15 on the source stream, the result
// is 16/15. If none is set, 0/1 is returned.
AVRational chosen_sample_aspect_ratio(const AVStream* output, const AVStream* source) {
  if (source->codecpar->codec_id == AV_CODEC_ID_AV1 && is_set(source->sample_aspect_ratio)) {
    return source->sample_aspect_ratio;
  }
  for (const AVRational candidate :
       {output->codecpar->sample_aspect_ratio, source->sample_aspect_ratio, output->sample_aspect_ratio}) {
    if (is_set(candidate)) return candidate;
  }
  return AVRational{0, 1};
}

void copy_common_stream_attributes(AVStream* output, const AVStream* source) {
  if (output == nullptr || source == nullptr) return;
  output->disposition = source->disposition;
  output->avg_frame_rate = source->avg_frame_rate;
  output->sample_aspect_ratio = source->sample_aspect_ratio;
  if (output->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    const AVRational ratio = chosen_sample_aspect_ratio(output, source);
    // Both places get the same value, because libavformat refuses to write a video stream whose
    // two ratios are set and clearly disagree. The output's codec parameters must be filled in
    // before this function is called.
    output->sample_aspect_ratio = ratio;
    output->codecpar->sample_aspect_ratio = ratio;
  }
  ffmpeg::copy_metadata_without_statistics(&output->metadata, source->metadata);
  // A clock tag that does not fit its stream travels no further.
  if (!source_time_base(source)) av_dict_set(&output->metadata, kSourceTimeBaseKey, nullptr, 0);
}

void keep_source_time_base(AVStream* output, const AVStream* source) {
  if (output == nullptr || source == nullptr) return;
  const AVMediaType type = source->codecpar->codec_type;
  if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO) return;
  // A tag already on the source outranks its time base, so the first clock survives repeated
  // copies: audio tagged 1/90000 in a file with a 1/1000 time base is tagged 1/90000 again.
  const AVRational clock = source_time_base(source).value_or(source->time_base);
  if (!is_set(clock)) return;
  const std::string text = std::to_string(clock.num) + "/" + std::to_string(clock.den);
  av_dict_set(&output->metadata, kSourceTimeBaseKey, text.c_str(), 0);
}

std::optional<AVRational> parse_source_time_base(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view value(text);
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto whole = [](std::string_view digits, int& out) {
    // from_chars would accept a minus sign, hence the test of the first character. Requiring the
    // end to be reached rejects "1/90000x" and "1/2/3", and zero or a number too large for an int
    // fails as well.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return error == std::errc{} && end == digits.data() + digits.size() && out > 0;
  };
  int num = 0;
  int den = 0;
  if (!whole(value.substr(0, slash), num) || !whole(value.substr(slash + 1), den)) return std::nullopt;
  return AVRational{num, den};
}

bool source_clock_fits(AVRational clock, AVRational time_base, AVRational frame_rate) {
  if (!is_set(clock)) return false;
  // A clock as fine as the time base or finer is accepted at once, such as 1/90000 against 1/1000.
  // A coarser one must pass the frame rate test below.
  if (is_set(time_base) && av_cmp_q(clock, time_base) <= 0) return true;
  if (!is_set(frame_rate)) return false;
  // Ticks of one picture: frame_rate.den * clock.den / (frame_rate.num * clock.num).
  const std::int64_t per_picture_num = std::int64_t{frame_rate.den} * clock.den;
  const std::int64_t per_picture_den = std::int64_t{frame_rate.num} * clock.num;
  // A picture must last a whole number of ticks: at 25 pictures a second a 1/25 clock gives 25 %
  // 25 = 0 and passes, while 1/30 gives 30 % 25 = 5 and is refused.
  if (per_picture_num % per_picture_den != 0) return false;
  // The refinement to a tenth of a millisecond must stay within an int.
  constexpr std::int64_t kTicksPerSecond = 10000;
  // Rounded up, this is the smallest divisor that brings a tick down to a tenth of a millisecond
  // or less. For 1/25 it is 10024 / 25 = 400, and 25 * 400 = 10000 fits easily.
  const std::int64_t factor = (kTicksPerSecond * clock.num + clock.den - 1) / clock.den;
  return std::int64_t{clock.den} * factor <= std::numeric_limits<int>::max();
}

std::optional<AVRational> source_time_base(const AVStream* stream) {
  if (stream == nullptr) return std::nullopt;
  const AVDictionaryEntry* tag = av_dict_get(stream->metadata, kSourceTimeBaseKey, nullptr, 0);
  if (tag == nullptr) return std::nullopt;
  const std::optional<AVRational> clock = parse_source_time_base(tag->value);
  if (!clock) return std::nullopt;
  // Only video is held to the fit; for other streams a tag that parses is enough.
  if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
      !source_clock_fits(*clock, stream->time_base, source_frame_rate(stream))) {
    return std::nullopt;
  }
  return clock;
}

AVRational source_frame_rate(const AVStream* stream) {
  const AVDictionaryEntry* num = av_dict_get(stream->metadata, "VELTRANE_FRAME_RATE_NUM", nullptr, 0);
  const AVDictionaryEntry* den = av_dict_get(stream->metadata, "VELTRANE_FRAME_RATE_DEN", nullptr, 0);
  int n = 0;
  int d = 0;
  char rest = 0;
  // The extra %c catches trailing characters: "24000" yields 1 conversion, "24000x" yields 2 and
  // is refused. Unless both tags are good, the average frame rate is used.
  if (num != nullptr && den != nullptr && std::sscanf(num->value, "%d%c", &n, &rest) == 1 &&
      std::sscanf(den->value, "%d%c", &d, &rest) == 1 && n > 0 && d > 0) {
    return AVRational{n, d};
  }
  return stream->avg_frame_rate;
}

void copy_stream_attributes(AVStream* output, const AVStream* source) {
  if (output == nullptr || source == nullptr) return;
  // This has to come before keep_source_time_base, because it removes the clock tag when the
  // source has no valid one and would otherwise erase the tag just written.
  copy_common_stream_attributes(output, source);
  keep_source_time_base(output, source);
  if (const AVDictionaryEntry* created = av_dict_get(source->metadata, "creation_time", nullptr, 0)) {
    av_dict_set(&output->metadata, kSourceCreationTimeKey, created->value, 0);
  }
}

void copy_chapters(AVFormatContext* output, const AVFormatContext* source) {
  if (output == nullptr || source == nullptr) return;
  for (unsigned i = 0; i < source->nb_chapters; ++i) {
    // A chapter that cannot be allocated is left out; the audits count chapters.
    const AVChapter* from = source->chapters[i];
    ffmpeg::append_output_chapter(output, from->id, from->time_base, from->start, from->end, from->metadata);
  }
}

}  // namespace veltrane::media::copy
