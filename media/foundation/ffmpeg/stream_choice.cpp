/*
 * Picks streams by walking the input's stream table in index order, except for the best video
 * stream, which FFmpeg ranks, and the listed lookup, which follows the caller's order. Results are
 * stream indexes or -1, but ordinals count video streams alone, so the two must not be mixed. Only
 * the best and primary lookups accept a null input.
 */
#include "media/foundation/ffmpeg/stream_choice.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::ffmpeg {

bool is_attached_picture(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

int best_video_stream(AVFormatContext* input) {
  if (input == nullptr) return -1;
  const int best = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // FFmpeg reports failure with various negative error codes; callers see just -1.
  return best < 0 ? -1 : best;
}

int primary_video_stream(const AVFormatContext* input) {
  if (input == nullptr) return -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !is_attached_picture(stream)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int nth_stream_of_type(const AVFormatContext* input, AVMediaType type, std::uint64_t n) {
  std::uint64_t seen = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type != type) continue;
    // The count rises only on a matching type: for video, audio, video and n = 1, the result is
    // index 2.
    if (seen++ == n) return static_cast<int>(i);
  }
  return -1;
}

int first_listed_stream_of_type(const AVFormatContext* input, AVMediaType type,
                                std::span<const std::uint64_t> listed) {
  for (const std::uint64_t stream : listed) {
    // The range test must come first, since it guards the array access and compares the full
    // 64-bit value before the cast to int.
    if (stream < input->nb_streams && input->streams[stream]->codecpar->codec_type == type) {
      return static_cast<int>(stream);
    }
  }
  return -1;
}

AVStream* video_stream_with_ordinal(const AVFormatContext* input, std::uint64_t ordinal) {
  const int stream = nth_stream_of_type(input, AVMEDIA_TYPE_VIDEO, ordinal);
  return stream < 0 ? nullptr : input->streams[stream];
}

// Inverse of video_stream_with_ordinal for a video stream's index. The index must not exceed the
// number of streams, as the loop reads every entry before it.
std::uint64_t video_stream_ordinal(const AVFormatContext* input, int stream) {
  std::uint64_t ordinal = 0;
  for (int i = 0; i < stream; ++i)
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++ordinal;
  return ordinal;
}

}  // namespace veltrane::media::ffmpeg
