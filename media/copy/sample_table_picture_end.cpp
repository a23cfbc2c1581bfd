/*
 * Reads the table's last entry and hands it out only when it agrees with what FFmpeg demuxed; the
 * first disagreement gives an empty result, so the caller needs another way to end the stream.
 */
#include "media/copy/sample_table_picture_end.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/mp4_sample_table.h"

namespace veltrane::media::copy {

std::optional<std::int64_t> sample_table_last_duration(const std::string& path, const AVFormatContext* input,
                                                       int stream, std::span<const std::int64_t> shown) {
  if (input == nullptr || input->iformat == nullptr || input->iformat->name == nullptr || stream < 0 ||
      static_cast<unsigned>(stream) >= input->nb_streams || shown.empty()) {
    return std::nullopt;
  }
  // FFmpeg's one demuxer for this family carries a comma-separated name, "mov,mp4,m4a,...", hence
  // a substring search.
  if (std::strstr(input->iformat->name, "mov") == nullptr) return std::nullopt;
  if (std::find(shown.begin(), shown.end(), AV_NOPTS_VALUE) != shown.end()) return std::nullopt;
  const std::optional<index::Mp4LastSample> table =
      index::read_mp4_last_sample(std::filesystem::u8path(path), ffmpeg::video_stream_ordinal(input, stream));
  // The same pictures on the same clock: as many samples as FFmpeg read.
  if (!table || table->samples != shown.size()) return std::nullopt;
  // The duration is in table ticks, so it fits only a stream on the same clock: timescale 30000
  // needs a time base of 1/30000.
  if (av_cmp_q(input->streams[stream]->time_base, AVRational{1, static_cast<int>(table->timescale)}) != 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(table->last_duration);
}

}  // namespace veltrane::media::copy
