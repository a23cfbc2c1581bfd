#include "media/preview/decoded_frame_report.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "core/json_text.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_index_queries.h"
#include "media/preview/frame_hash.h"
#include "media/preview/frame_search.h"
#include "media/preview/video_source.h"

namespace veltrane::media::preview {

namespace {

DecodedFrameReport not_decoded(std::uint64_t decoded) {
  return {.failure = DecodeFrameFailure::not_decoded, .decoded_frames = decoded};
}

DecodedFrameReport frame_report(std::uint64_t frame_index, const AVFrame* frame, std::uint64_t hash) {
  return {.frame_index = frame_index,
          .pts = frame->pts,
          .width = frame->width,
          .height = frame->height,
          .pixel_format = frame->format,
          .color_range = frame->color_range,
          .color_primaries = frame->color_primaries,
          .color_transfer = frame->color_trc,
          .color_matrix = frame->colorspace,
          .pixel_hash = hash};
}

// What the file's frame index says of a display frame: its recorded pts, or
// for a frame past the index's end the latest pts of the stream. Neither when
// the index has no answer for the file.
struct IndexedFrame {
  std::optional<std::int64_t> pts;
  std::optional<std::int64_t> latest_pts;  // only for a frame past the end
};

IndexedFrame indexed_frame(const std::string& path, std::uint64_t frame_index) {
  IndexedFrame answer;
  try {
    const index::DecodedIndexBuild built =
        index::load_or_build_decoded_frame_index(path, 0, index::default_source_fingerprinter()(path));
    if (!built.index || built.index->header.sample || built.index->frames.empty()) return answer;
    const index::DecodedFrameList& frames = built.index->frames;
    if (frame_index < frames.size()) {
      answer.pts = index::frame_pts_from_decoded_index(*built.index, frame_index);
      return answer;
    }
    index::DecodedFrameRecord record;
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      frames.read(i, record);
      latest = std::max(latest, record.pts);
    }
    answer.latest_pts = latest;
  } catch (const std::exception&) {
    // A file the index cannot fingerprint (replaced or removed since the
    // open): the frame rate decides instead.
  }
  return answer;
}

}  // namespace

std::string to_json(const DecodedFrameReport& report) {
  switch (report.failure) {
    case DecodeFrameFailure::open_failed: return "{\"error\":\"avformat_open_input failed\"}";
    case DecodeFrameFailure::stream_info_failed: return "{\"error\":\"avformat_find_stream_info failed\"}";
    case DecodeFrameFailure::no_decoder: return "{\"error\":\"video decoder could not be opened\"}";
    case DecodeFrameFailure::not_decoded: {
      std::string text = "{\"error\":\"requested frame was not decoded\",\"decoded_frames\":";
      core::append_json_unsigned(text, report.decoded_frames);
      text += "}";
      return text;
    }
    case DecodeFrameFailure::none: break;
  }
  std::string text = "{\"schema\":\"decoded-frame-v1\",\"frame_index\":";
  core::append_json_unsigned(text, report.frame_index);
  text += ",\"pts\":";
  core::append_json_integer(text, report.pts);
  text += ",\"width\":";
  core::append_json_integer(text, report.width);
  text += ",\"height\":";
  core::append_json_integer(text, report.height);
  text += ",\"pixel_format\":";
  core::append_json_integer(text, report.pixel_format);
  text += ",\"color_range\":";
  core::append_json_integer(text, report.color_range);
  text += ",\"color_primaries\":";
  core::append_json_integer(text, report.color_primaries);
  text += ",\"color_transfer\":";
  core::append_json_integer(text, report.color_transfer);
  text += ",\"color_matrix\":";
  core::append_json_integer(text, report.color_matrix);
  text += ",\"pixel_hash\":\"" + frame_hash_text(report.pixel_hash) + "\"}";
  return text;
}

DecodedFrameReport decode_frame_report(const std::string& path, std::uint64_t frame_index, std::uint64_t max_decoded) {
  VideoSource source = open_video_source(path);
  switch (source.status) {
    case VideoSource::Status::open_failed: return {.failure = DecodeFrameFailure::open_failed};
    case VideoSource::Status::stream_info_failed: return {.failure = DecodeFrameFailure::stream_info_failed};
    case VideoSource::Status::no_video_stream: return {.failure = DecodeFrameFailure::no_decoder};
    case VideoSource::Status::opened: break;
  }
  const ffmpeg::CodecContextHandle decoder = open_plain_decoder(source);
  if (!decoder) return {.failure = DecodeFrameFailure::no_decoder};

  AVStream* video = source.video();
  const AVRational rate = av_guess_frame_rate(source.input.get(), video, nullptr);
  const IndexedFrame indexed = indexed_frame(path, frame_index);
  const std::optional<std::int64_t>& recorded = indexed.pts;
  FrameSearchRequest request;
  request.ordinal = frame_index;
  request.timestamp = FrameTimestamp::pts;
  request.read_limit = max_decoded;
  // A stream whose packets carry no timestamps at all (a raw elementary
  // stream: stream information finds no start) gives untimed frames that no
  // target can match, so its frames are counted, frame rate or not.
  const bool timed = video->start_time != AV_NOPTS_VALUE;
  if (timed && rate.num >= 1 && rate.den >= 1) {
    if (recorded) {
      request.target = recorded;
    } else {
      // A frame number beyond the signed range, or one whose time overflows
      // the time base (av_rescale_q then gives INT64_MIN), names no frame: it
      // must not become a seek to the file's start.
      if (frame_index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return not_decoded(0);
      const std::int64_t target = av_rescale_q(static_cast<std::int64_t>(frame_index), AVRational{rate.den, rate.num},
                                               video->time_base);
      if (target == std::numeric_limits<std::int64_t>::min()) return not_decoded(0);
      // No picture is at or after a frame past the index's end. Its time by
      // the frame rate misses the stream's start and may fall on a picture
      // before the end: the search looks at the last picture and takes none.
      request.target = indexed.latest_pts.value_or(target);
    }
  } else {
    request.target = recorded;
  }

  DecodedFrameReport report;
  FrameHasher hasher;
  const FrameSearchResult result =
      search_video_frame(source.input.get(), source.stream, decoder.get(), request, [&](AVFrame* frame) {
        if (indexed.latest_pts) return FrameChoice::next;
        report = frame_report(frame_index, frame, hasher.hash(frame));
        return FrameChoice::taken;
      });
  if (!result.found) return not_decoded(result.passed_over);
  return report;
}

std::string decode_frame(const std::string& path, std::uint64_t frame_index, std::uint64_t max_decoded) {
  return to_json(decode_frame_report(path, frame_index, max_decoded));
}

}  // namespace veltrane::media::preview
