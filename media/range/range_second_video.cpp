/*
 * Decides whether a range must be refused because it re-encodes pictures while delivering a second
 * video stream. The refusal first looks for such a stream, then asks whether the cuts or a fade
 * force encoding, and last builds a sentence with the streams that could be kept.
 */
#include "media/range/range_second_video.h"

#include <algorithm>

#include "media/copy/range_stream_selection.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/range/cut_point_analysis.h"
#include "media/range/range_export_plan.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::range {
namespace {

// Cover art is also typed as video in FFmpeg, so attached pictures are ruled out separately.
bool is_picture_stream(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !ffmpeg::is_attached_picture(stream);
}

}  // namespace

bool pictures_encoded(const index::SourceSession& session, const RenderedRangeCheck& range) {
  if (range.every_picture_encoded) return true;
  std::vector<MkvBoundaryProbe> probes;
  // The fade's inner edges are probed in the same analysis as the range's own cuts.
  if (range.fade.enabled) {
    probes.push_back({range.fade.fade_in_end_frame, true});
    probes.push_back({range.fade.fade_out_start_frame, false});
  }
  const MkvBoundaryAnalysis analysis =
      analyze_mkv_boundaries(session, range.first_frame, range.end_frame, probes, range.allow_recovery_start);
  // Pictures are encoded exactly when the whole range may not be copied as packets.
  return !packet_copy_allowed(clean_cuts(analysis, range.first_frame, range.end_frame), range.fade, range.first_frame,
                              range.end_frame);
}

int second_video_stream(const AVFormatContext* input, const std::vector<std::uint64_t>& streams) {
  if (input == nullptr) return -1;
  const copy::RangeStreamSelection selection(input, streams);
  const int primary = ffmpeg::primary_video_stream(input);
  if (!selection.valid || primary < 0) return -1;
  // `output_index` is indexed by input stream, and a negative entry means the stream is not
  // delivered. With video 0 as primary, audio 1 and video 2 all delivered, the result is 2.
  for (unsigned i = 0; i < input->nb_streams && i < selection.output_index.size(); ++i) {
    if (selection.output_index[i] >= 0 && static_cast<int>(i) != primary && is_picture_stream(input->streams[i])) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::optional<std::string> second_video_refusal(const index::SourceSession& session, const AVFormatContext* input,
                                                const RenderedRangeCheck& range, const SecondVideoWayOut& way_out) {
  // A result of 0 or more also proves that `input` is not null, the selection is valid and a
  // primary video exists, which the code below relies on.
  const int second = second_video_stream(input, range.streams);
  // Only a source with a second video stream pays for the cut analysis.
  if (second < 0 || !pictures_encoded(session, range)) return std::nullopt;
  // What the request asked for without its second video streams: a primary
  // video the selection adds on its own is no stream the user named.
  const copy::RangeStreamSelection selection(input, range.streams);
  const int primary = ffmpeg::primary_video_stream(input);
  std::string kept;
  for (unsigned i = 0; i < input->nb_streams && i < selection.output_index.size(); ++i) {
    // With video 0 as primary, audio 1 and video 2, an empty request keeps "0,1", while a request
    // for 1 and 2 keeps "1".
    const bool asked = range.streams.empty() ? selection.output_index[i] >= 0
                                             : std::find(range.streams.begin(), range.streams.end(), i) !=
                                                   range.streams.end();
    if (!asked || (static_cast<int>(i) != primary && is_picture_stream(input->streams[i]))) continue;
    if (!kept.empty()) kept += ',';
    kept += std::to_string(i);
  }
  // A given `way_out` is called even when nothing is kept. Without one, an empty list leaves no
  // words, and the sentence ends without its colon.
  const std::string words =
      way_out ? way_out(kept) : kept.empty() ? std::string() : "selecting the streams " + kept + " leaves it out";
  return "stream " + std::to_string(second) + " is a second video stream, and the frames " +
         std::to_string(range.first_frame) + " to " + std::to_string(range.end_frame) +
         " re-encode pictures of video stream " + std::to_string(primary) + ", which the rendered range carries alone" +
         (words.empty() ? "" : ": " + words);
}

}  // namespace veltrane::media::range
