/*
 * Numbers the streams that a range output carries and checks a request's indexes against the
 * source. The constructor passes once over the input's streams and gives the next output position
 * to each one it delivers. range_delivery_streams opens a source just for that pass and returns
 * the positions of the requested streams.
 */
#include "media/copy/range_stream_selection.h"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/payload/matroska_payload.h"

namespace veltrane::media::copy {

RangeStreamSelection::RangeStreamSelection(const AVFormatContext* input, const std::vector<std::uint64_t>& requested) {
  const std::uint64_t count = input != nullptr ? input->nb_streams : 0;
  output_index.assign(count, -1);
  const int primary = input != nullptr ? ffmpeg::primary_video_stream(input) : -1;
  // `count` equals no stream index, so without a primary video nothing is added to the request.
  const std::uint64_t primary_video = primary >= 0 ? static_cast<std::uint64_t>(primary) : count;
  auto is_requested = [&](std::uint64_t i) { return std::find(requested.begin(), requested.end(), i) != requested.end(); };

  std::int32_t next = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!payload::matroska_stores_stream(input->streams[i]->codecpar)) continue;
    if (requested.empty() || i == primary_video) {
      output_index[i] = next++;
      if (!requested.empty() && is_requested(i)) streams.push_back(static_cast<std::uint64_t>(output_index[i]));
    } else if (is_requested(i)) {
      output_index[i] = next++;
      streams.push_back(static_cast<std::uint64_t>(output_index[i]));
    }
  }
  if (!requested.empty()) {
    // The range test comes first, so an index past the end is never looked up.
    for (const std::uint64_t index : requested)
      if (index >= count || output_index[index] < 0) valid = false;
    // For video, audio, audio and the request {2}, two streams are delivered but `streams` holds
    // one, so the video was added.
    primary_video_added = streams.size() != static_cast<std::uint64_t>(next);
  }
}

std::optional<std::vector<std::uint64_t>> range_delivery_streams(const std::filesystem::path& source,
                                                                 const std::vector<std::uint64_t>& requested) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, source) < 0) return std::nullopt;
  const RangeStreamSelection selection(input.get(), requested);
  if (!selection.valid) return std::nullopt;
  return selection.streams;
}

}  // namespace veltrane::media::copy
