#include "media/convert/joiner_timing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include "media/copy/copy_attributes.h"
#include "media/copy/delivered_picture_times.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/stream_choice.h"

namespace veltrane::media::convert {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr AVRational kMicroseconds{1, 1000000};
constexpr AVRational kMilliseconds{1, 1000};
constexpr int kMaxVideoDelay = 16;
// Matroska's millisecond times of an input's video anchor and of its packet.
constexpr std::int64_t kPlacementRoundingUs = 2000;

// Microseconds of a time read from an input, held at the limit where the
// rescale overflows (the scan and the chapter list never fail).
std::int64_t held_us(std::int64_t t, AVRational time_base) {
  const std::int64_t us = av_rescale_q(t, time_base, kMicroseconds);
  if (us != kMin) return us;
  return t > 0 ? kMax : kMin;
}

// Whether the first video stream's pictures, as read, step by one rate: every
// step within a millisecond of every other (a constant rate through
// Matroska's rounding); the last picture's own duration is not asked.
bool keeps_one_step(const InputTiming& timing) {
  const std::optional<copy::DeliveredPictureTimes> steps =
      copy::shown_picture_times(timing.video_shown, std::nullopt, timing.video_clock);
  return !steps || copy::keeps_one_rate(*steps);
}

}  // namespace

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return std::nullopt;
  return difference;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (const auto sum = checked_add(a, b)) return *sum;
  return b > 0 ? kMax : kMin;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  if (const auto difference = checked_sub(a, b)) return *difference;
  return b < 0 ? kMax : kMin;
}

std::optional<std::int64_t> rescaled_time(std::int64_t t, AVRational from, AVRational to) {
  if (t == AV_NOPTS_VALUE) return std::nullopt;
  const std::int64_t rescaled = av_rescale_q(t, from, to);
  if (rescaled == kMin) return std::nullopt;
  return rescaled;
}

std::int64_t timing_anchor(const InputTiming& timing) { return timing.video_first_us.value_or(timing.start_us); }

std::int64_t timing_end_anchor(const InputTiming& timing) { return timing.video_end_us.value_or(timing.end_us); }

std::int64_t timing_span(const InputTiming& timing) {
  if (timing.exact_span_us && *timing.exact_span_us > 0) return *timing.exact_span_us;
  return std::max<std::int64_t>(saturating_sub(timing_end_anchor(timing), timing_anchor(timing)), 1);
}

void take_picture_span(InputTiming& timing, std::int64_t span_us) {
  if (span_us <= 0) return;
  // A constant rate's exact span is finer than times rounded to a container's
  // milliseconds: where the two agree to that rounding, the exact one stands.
  constexpr std::int64_t kRounding = 2000;
  if (timing.exact_span_us && std::abs(saturating_sub(*timing.exact_span_us, span_us)) <= kRounding) {
    span_us = *timing.exact_span_us;
  }
  timing.exact_span_us = span_us;
  if (timing.video_first_us) {
    timing.video_end_us = saturating_add(*timing.video_first_us, span_us);
  }
}

std::int64_t first_offset(const InputTiming& timing) {
  return std::max<std::int64_t>(saturating_sub(timing_anchor(timing), timing.start_us), 0);
}

std::int64_t first_placement(const InputTiming& timing, bool source_times) {
  return source_times ? timing_anchor(timing) : first_offset(timing);
}

std::optional<std::int64_t> next_offset(std::int64_t offset, const InputTiming& timing) {
  return checked_add(offset, timing_span(timing));
}

bool is_artwork(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

bool is_plain_video(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

bool redundant_mp4_chapter_stream(const AVFormatContext* input, const AVStream* stream) {
  if (input->nb_chapters == 0 || input->iformat == nullptr || input->iformat->name == nullptr) return false;
  if (std::strstr(input->iformat->name, "mov") == nullptr) return false;
  const AVCodecParameters* parameters = stream->codecpar;
  return stream->discard == AVDISCARD_ALL && parameters->codec_type == AVMEDIA_TYPE_DATA &&
         parameters->codec_id == AV_CODEC_ID_BIN_DATA && parameters->codec_tag == MKTAG('t', 'e', 'x', 't');
}

std::string join_streams(const AVFormatContext* input, const AVOutputFormat* output, std::vector<unsigned>& streams) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (redundant_mp4_chapter_stream(input, stream)) continue;
    const AVCodecParameters* parameters = stream->codecpar;
    const AVMediaType type = parameters->codec_type;
    bool accepted = false;
    if (type == AVMEDIA_TYPE_DATA || type == AVMEDIA_TYPE_UNKNOWN) {
      accepted = false;
    } else if (parameters->codec_id == AV_CODEC_ID_NONE && type != AVMEDIA_TYPE_ATTACHMENT) {
      accepted = false;
    } else if (type == AVMEDIA_TYPE_ATTACHMENT || is_artwork(stream)) {
      accepted = true;
    } else {
      // 1 stores it, 0 cannot, a negative answer means the muxer cannot tell.
      accepted = avformat_query_codec(output, parameters->codec_id, FF_COMPLIANCE_NORMAL) != 0;
    }
    if (!accepted) {
      return "Joiner cannot preserve input stream " + std::to_string(i) + " (" +
             avcodec_get_name(parameters->codec_id) +
             ") in its Matroska intermediate. Export the required video, audio and subtitle tracks to a compatible "
             "file first, then add that file to the Joiner. The original file is unchanged.";
    }
    streams.push_back(i);
  }
  if (streams.empty()) return "Joiner input has no supported media streams";
  return {};
}

bool compatible_streams(const AVCodecParameters& a, const AVCodecParameters& b) {
  return stream_difference(a, b).empty();
}

std::string stream_difference(const AVCodecParameters& a, const AVCodecParameters& b) {
  // The candidate's (b's) value first: the sentence speaks of the candidate.
  const auto against = [](const std::string& first, const std::string& second) { return second + " against " + first; };
  const auto type_name = [](AVMediaType type) {
    const char* name = av_get_media_type_string(type);
    return std::string(name != nullptr ? name : "unknown") + " stream";
  };
  if (a.codec_type != b.codec_type) return against(type_name(a.codec_type), type_name(b.codec_type));
  if (a.codec_id != b.codec_id) return against(avcodec_get_name(a.codec_id), avcodec_get_name(b.codec_id));
  if (a.codec_type == AVMEDIA_TYPE_VIDEO) {
    // Parameter sets may differ: the joining phase repeats them in band.
    if (a.width != b.width || a.height != b.height) {
      return against(std::to_string(a.width) + "x" + std::to_string(a.height),
                     std::to_string(b.width) + "x" + std::to_string(b.height));
    }
    const auto format_name = [](int format) {
      const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
      return std::string("pixel format ") + (name != nullptr ? name : "unknown");
    };
    if (a.format != b.format) return against(format_name(a.format), format_name(b.format));
    const auto profile_name = [](const AVCodecParameters& p) {
      const char* name = avcodec_profile_name(p.codec_id, p.profile);
      return std::string("profile ") + (name != nullptr ? name : std::to_string(p.profile));
    };
    if (a.profile != b.profile) return against(profile_name(a), profile_name(b));
    return {};
  }
  if (a.codec_type == AVMEDIA_TYPE_AUDIO) {
    if (a.sample_rate != b.sample_rate) {
      return against(std::to_string(a.sample_rate) + " Hz", std::to_string(b.sample_rate) + " Hz");
    }
    if (a.ch_layout.nb_channels != b.ch_layout.nb_channels) {
      return against(std::to_string(a.ch_layout.nb_channels) + " channels",
                     std::to_string(b.ch_layout.nb_channels) + " channels");
    }
  }
  const bool same_configuration =
      a.extradata_size == b.extradata_size &&
      (a.extradata_size == 0 || std::memcmp(a.extradata, b.extradata, static_cast<std::size_t>(a.extradata_size)) == 0);
  return same_configuration ? std::string() : std::string("codec configuration (extradata) differs");
}

std::optional<std::uint64_t> parse_frame_count_tag(const char* value) {
  if (value == nullptr) return std::nullopt;
  const char* p = value;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return std::nullopt;
  std::uint64_t count = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (__builtin_mul_overflow(count, 10u, &count) || __builtin_add_overflow(count, unsigned(*p - '0'), &count)) {
      return std::nullopt;
    }
  }
  if (negative) count = 0 - count;
  if (count == 0) return std::nullopt;
  return count;
}

std::optional<std::int64_t> constant_rate_span(std::uint64_t pictures, AVRational rate, std::int64_t measured_us) {
  constexpr std::int64_t kRounding = 2000;
  if (pictures == 0 || pictures > static_cast<std::uint64_t>(INT32_MAX) || rate.num <= 0 || rate.den <= 0) {
    return std::nullopt;
  }
  const std::int64_t span =
      av_rescale_rnd(static_cast<std::int64_t>(pictures), std::int64_t{1000000} * rate.den, rate.num, AV_ROUND_NEAR_INF);
  if (span <= 0 || span == kMin || std::abs(saturating_sub(span, measured_us)) > kRounding) return std::nullopt;
  return span;
}

InputTiming scan_timing(AVFormatContext* input, const std::string& path) {
  if (av_seek_frame(input, -1, 0, AVSEEK_FLAG_BACKWARD) >= 0) avformat_flush(input);

  // The input is pinned by its first video stream alone: a second one, cut
  // at its own key pictures or shown at other instants, would otherwise move
  // the first one's pictures, and the audio beside them, off each other at
  // every join.
  // Its first picture's own time pins it: the stream's start time may be a
  // guessed decode time before it.
  const int primary = ffmpeg::primary_video_stream(input);
  std::optional<std::int64_t> video_first;

  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::optional<std::int64_t> video_end;
  std::uint64_t video_packets = 0;
  std::uint64_t primary_packets = 0;
  InputTiming timing;
  if (primary >= 0) {
    timing.video_stream = primary;
    timing.video_clock = input->streams[primary]->time_base;
    timing.video_rates = copy::stream_picture_rates(input->streams[primary]);
  }
  if (ffmpeg::PacketHandle packet{av_packet_alloc()}) {
    while (ffmpeg::read_packet(input, packet.get()) >= 0) {
      const int index = packet->stream_index;
      const std::int64_t d = packet->dts;
      const std::int64_t p = packet->pts;
      const std::int64_t duration = std::max<std::int64_t>(packet->duration, 0);
      av_packet_unref(packet.get());
      if (index < 0 || static_cast<unsigned>(index) >= input->nb_streams) continue;
      const AVStream* stream = input->streams[index];
      if (is_artwork(stream) || redundant_mp4_chapter_stream(input, stream)) continue;
      if (d == AV_NOPTS_VALUE && p == AV_NOPTS_VALUE) continue;
      const std::int64_t t_start = d != AV_NOPTS_VALUE ? d : p;
      const std::int64_t t_end = p != AV_NOPTS_VALUE ? p : d;
      const std::int64_t start_us = held_us(t_start, stream->time_base);
      const std::int64_t end_us = held_us(saturating_add(t_end, duration), stream->time_base);
      start = start ? std::min(*start, start_us) : start_us;
      end = end ? std::max(*end, end_us) : end_us;
      if (is_plain_video(stream)) ++video_packets;
      if (index == primary) {
        ++primary_packets;
        const std::int64_t shown_us = held_us(t_end, stream->time_base);
        video_first = video_first ? std::min(*video_first, shown_us) : shown_us;
        video_end = video_end ? std::max(*video_end, end_us) : end_us;
        timing.video_shown.push_back(t_end);
        if (p == AV_NOPTS_VALUE) timing.video_all_pts = false;
        const std::int64_t end_ticks = saturating_add(t_end, duration);
        timing.video_end_ticks = timing.video_end_ticks ? std::max(*timing.video_end_ticks, end_ticks) : end_ticks;
      }
    }
  }

  // An MP4 or MOV keeps its last picture's own duration in its sample table,
  // where FFmpeg may read one tick: the picture ends where the table says.
  if (primary >= 0 && !path.empty() && !timing.video_shown.empty()) {
    if (const auto own = copy::recorded_last_picture_duration(std::filesystem::u8path(path), input, primary,
                                                               timing.video_shown.size())) {
      const std::int64_t last_shown = *std::max_element(timing.video_shown.begin(), timing.video_shown.end());
      timing.video_end_ticks = saturating_add(last_shown, *own);
      video_end = held_us(*timing.video_end_ticks, timing.video_clock);
      end = end ? std::max(*end, *video_end) : video_end;
    }
  }
  timing.start_us = start.value_or(0);
  timing.video_end_us = video_end;
  if (end && *end > timing.start_us) {
    timing.end_us = *end;
  } else {
    const std::int64_t duration = input->duration == AV_NOPTS_VALUE ? 0 : input->duration;
    timing.end_us = saturating_add(timing.start_us, std::max<std::int64_t>(duration, 1));
  }
  if (!video_first && primary >= 0 && input->streams[primary]->start_time != AV_NOPTS_VALUE) {
    video_first = held_us(input->streams[primary]->start_time, input->streams[primary]->time_base);
  }
  timing.video_first_us = video_first;
  timing.frame_count = video_packets;
  // Only pictures that keep one rate have a constant rate's exact span: the
  // average rate of a variable one times its count is its span too, near
  // enough to pass for it, yet its pictures keep their own times.
  if (video_first && video_end && keeps_one_step(timing)) {
    timing.exact_span_us = constant_rate_span(primary_packets, copy::source_frame_rate(input->streams[primary]),
                                              saturating_sub(*video_end, *video_first));
  }
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (!is_plain_video(stream)) continue;
    // Only the first video stream's tag counts: the joiner writes it there.
    const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "VELTRANE_FRAME_COUNT", nullptr, 0);
    if (const auto tagged = parse_frame_count_tag(tag != nullptr ? tag->value : nullptr)) timing.frame_count = *tagged;
    break;
  }
  return timing;
}

std::vector<PlacedChapter> place_chapters(const std::vector<std::vector<ChapterCopy>>& chapters,
                                          const std::vector<InputTiming>& timings, std::int64_t first_us) {
  std::vector<PlacedChapter> placed;
  if (timings.empty()) return placed;
  std::int64_t offset = first_us;
  for (std::size_t i = 0; i < timings.size() && i < chapters.size(); ++i) {
    const std::int64_t anchor = timing_anchor(timings[i]);
    const std::int64_t span = timing_span(timings[i]);
    for (const ChapterCopy& chapter : chapters[i]) {
      // Held within the input's own span: a chapter that starts after its
      // input's media would land in the next input, and an end past it
      // would outlast the output.
      const std::int64_t relative_start = std::max<std::int64_t>(saturating_sub(chapter.start_us, anchor), 0);
      if (relative_start >= span) continue;
      const std::int64_t relative_end =
          std::min(std::max(saturating_sub(chapter.end_us, anchor), saturating_add(relative_start, 1)), span);
      const std::int64_t start = saturating_add(offset, relative_start);
      const std::int64_t end = std::max(saturating_add(offset, relative_end), saturating_add(start, 1));
      placed.push_back({av_rescale_q(start, kMicroseconds, kMilliseconds),
                        av_rescale_q(end, kMicroseconds, kMilliseconds), chapter.title});
    }
    offset = saturating_add(offset, timing_span(timings[i]));
  }
  return placed;
}

std::int64_t repaired_decode_timestamp(std::int64_t pts, std::int64_t dts, std::int64_t duration,
                                       std::int64_t previous, int video_delay) {
  const std::int64_t step = duration > 0 ? duration : 1;
  const std::int64_t delay = std::clamp(video_delay, 0, kMaxVideoDelay);
  std::int64_t candidate = dts;
  if (dts == AV_NOPTS_VALUE) {
    std::int64_t back = 0;
    if (previous != AV_NOPTS_VALUE && checked_add(previous, step)) {
      candidate = previous + step;
    } else if (pts != AV_NOPTS_VALUE && !__builtin_mul_overflow(delay, step, &back)) {
      candidate = checked_sub(pts, back).value_or(AV_NOPTS_VALUE);
    }
  }
  if (previous != AV_NOPTS_VALUE && previous != kMax && (candidate == AV_NOPTS_VALUE || candidate <= previous)) {
    candidate = previous + 1;
  }
  if (pts != AV_NOPTS_VALUE && candidate != AV_NOPTS_VALUE && candidate > pts) candidate = pts;
  return candidate;
}

AudioPlacement place_joined_audio(std::int64_t natural_us, std::optional<std::int64_t> written_end_us,
                                  std::int64_t half_us, bool leads, std::optional<std::int64_t> video_end_us) {
  AudioPlacement placement = AudioPlacement::own_time;
  std::int64_t start = natural_us;
  if (written_end_us) {
    const std::int64_t drift = saturating_sub(natural_us, *written_end_us);
    if (drift < -half_us && leads) return AudioPlacement::left_out;
    // A frame that leads its input is later than the end by up to half a
    // frame and the rounding of the times it is placed by: the frame before it
    // was the straddling one, already heard; only a longer gap is the input's own.
    const std::int64_t late = leads ? saturating_add(half_us, kPlacementRoundingUs) : half_us;
    if (drift >= -half_us && drift <= late) {
      placement = AudioPlacement::back_to_back;
      start = *written_end_us;
    }
  }
  if (video_end_us && saturating_add(start, half_us) > *video_end_us) return AudioPlacement::left_out;
  return placement;
}

}  // namespace veltrane::media::convert
