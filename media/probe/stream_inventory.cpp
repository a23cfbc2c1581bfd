/*
 * Answers questions about a media file's streams, opening the file afresh for each call that needs
 * it. Four of the answers take one path: a deadline is made on the caller's stack,
 * open_stream_list opens the container and reads its stream information under it, and an empty
 * handle becomes that function's "no answer" value. The deadline is declared before the handle so
 * that it is destroyed after it, as the open container keeps pointing at it. The audio and failure
 * questions go through the local-file helpers instead and pass no probe deadline.
 */
#include "media/probe/stream_inventory.h"

#include <numeric>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/probe/probe_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"

namespace veltrane::media::probe {
namespace {

// The streams of `path` after the stream-information pass, under the probe's
// deadline; empty when the file gives no complete stream list.
ffmpeg::FormatInputHandle open_stream_list(const std::filesystem::path& path, ProbeDeadline& deadline) {
  ffmpeg::FormatInputHandle input = open_probe_input(path, deadline);
  if (!input || !read_stream_info(*input, deadline)) return {};
  // One incomplete entry rejects the whole file: the callers read codecpar of the returned streams
  // without checking it again.
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream == nullptr || stream->codecpar == nullptr) return {};
  }
  return input;
}

// The result 0 means either stream 0 or no match, so a caller cannot tell the two apart from the
// number alone.
std::uint64_t video_stream_among(const AVFormatContext* input, const std::vector<std::uint64_t>& listed) {
  const int stream = ffmpeg::first_listed_stream_of_type(input, AVMEDIA_TYPE_VIDEO, listed);
  return stream < 0 ? 0 : static_cast<std::uint64_t>(stream);
}

}  // namespace

std::optional<std::vector<std::int32_t>> probe_stream_media_types(const std::filesystem::path& path) {
  ProbeDeadline deadline = probe_deadline_from_now();
  const ffmpeg::FormatInputHandle input = open_stream_list(path, deadline);
  if (!input) return std::nullopt;
  std::vector<std::int32_t> types;
  types.reserve(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) types.push_back(input->streams[i]->codecpar->codec_type);
  return types;
}

std::uint64_t listed_video_stream(const std::filesystem::path& path, const std::vector<std::uint64_t>& listed) {
  if (listed.empty()) return 0;
  ProbeDeadline deadline = probe_deadline_from_now();
  const ffmpeg::FormatInputHandle input = open_stream_list(path, deadline);
  return input ? video_stream_among(input.get(), listed) : 0;
}

ListedStreams listed_streams(const std::filesystem::path& path) {
  ProbeDeadline deadline = probe_deadline_from_now();
  const ffmpeg::FormatInputHandle input = open_stream_list(path, deadline);
  if (!input) return {};
  ListedStreams listed;
  listed.streams.resize(input->nb_streams);
  // Fills in the stream indexes, so three streams give 0, 1, 2. List order is then container
  // order, and the choice below falls on the file's first video stream.
  std::iota(listed.streams.begin(), listed.streams.end(), std::uint64_t{0});
  listed.video_stream = video_stream_among(input.get(), listed.streams);
  return listed;
}

std::optional<FirstVideoStream> first_video_stream(const std::filesystem::path& path) {
  ProbeDeadline deadline = probe_deadline_from_now();
  const ffmpeg::FormatInputHandle input = open_stream_list(path, deadline);
  if (!input) return std::nullopt;
  const int index = ffmpeg::nth_stream_of_type(input.get(), AVMEDIA_TYPE_VIDEO, 0);
  if (index < 0) return std::nullopt;
  const AVStream& stream = *input->streams[index];
  // The rates stay numerator and denominator pairs, so a rate such as 24000/1001 loses nothing to
  // rounding.
  return FirstVideoStream{static_cast<std::uint64_t>(index), stream.r_frame_rate.num, stream.r_frame_rate.den,
                          stream.avg_frame_rate.num, stream.avg_frame_rate.den};
}

std::optional<PrimaryAudioTrack> primary_audio_track(const std::filesystem::path& path) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input(input, path) < 0 || avformat_find_stream_info(input.get(), nullptr) < 0) {
    return std::nullopt;
  }
  // An incomplete entry is passed over here, where open_stream_list would reject the file.
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream == nullptr || stream->codecpar == nullptr || stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
      continue;
    }
    return PrimaryAudioTrack{i, stream->time_base.num, stream->time_base.den, stream->codecpar->sample_rate,
                             stream->codecpar->ch_layout.nb_channels};
  }
  return std::nullopt;
}

std::string media_input_failure(const std::filesystem::path& path) {
  ffmpeg::FormatInputHandle input;
  const int status = ffmpeg::open_local_input_with_streams(input, path);
  return status < 0 ? ffmpeg::local_input_failure(path, status) : std::string();
}

}  // namespace veltrane::media::probe
