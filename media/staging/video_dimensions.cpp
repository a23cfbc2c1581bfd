#include "media/staging/video_dimensions.h"

#include <cmath>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "core/paths.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/frame_pts_index.h"
#include "media/index/source_session.h"

namespace veltrane::media::staging {
namespace {

using PictureSink = std::function<void(int width, int height, std::int64_t time)>;

struct DecodedVideo {
  std::string error;   // empty when every picture was handed on
  std::string detail;  // which file and why, when the input is at fault
  std::uint64_t pictures = 0;
  std::uint64_t ordinal = 0;  // the decoded stream among the video streams
};

// Decodes the primary video stream of `input` once and hands every picture to
// `sink` in output order, with its time in microseconds (best-effort
// timestamp, else pts; else its ordinal). Nothing is kept per picture.
DecodedVideo decode_dimensions(const std::string& input, const PictureSink& sink) {
  DecodedVideo result;
  // FFmpeg would block for ever on a FIFO without writer.
  ffmpeg::FormatInputHandle format;
  int status = ffmpeg::open_local_input(format, input);
  if (status >= 0) status = avformat_find_stream_info(format.get(), nullptr);
  if (status < 0) {
    result.error = "input failed";
    result.detail = ffmpeg::local_input_failure(input, status);
    return result;
  }
  const int stream_index = ffmpeg::primary_video_stream(format.get());
  if (stream_index < 0) {
    result.error = "video stream missing";
    return result;
  }
  result.ordinal = ffmpeg::video_stream_ordinal(format.get(), stream_index);
  const AVStream* stream = format->streams[stream_index];
  const AVCodec* codec = ffmpeg::preferred_video_decoder(stream->codecpar->codec_id);
  ffmpeg::CodecContextHandle decoder(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!decoder || !packet || !frame || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) {
    result.error = "decoder failed";
    return result;
  }
  // Sizes and the picture count do not depend on threading; automatic threads
  // keep the decode within the time of a single-threaded one.
  decoder->thread_count = 0;
  decoder->pkt_timebase = stream->time_base;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    result.error = "decoder failed";
    return result;
  }
  const auto receive_all = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      std::int64_t time = frame->best_effort_timestamp;
      if (time == AV_NOPTS_VALUE) time = frame->pts;
      time = time == AV_NOPTS_VALUE ? static_cast<std::int64_t>(result.pictures)
                                    : av_rescale_q(time, stream->time_base, AVRational{1, 1000000});
      sink(frame->width, frame->height, time);
      ++result.pictures;
      av_frame_unref(frame.get());
    }
  };
  // read_packet reads on where a damaged transport stream makes the demuxer
  // answer EAGAIN, so a recording is never cut short there.
  while (ffmpeg::read_packet(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream_index && avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
      receive_all();
    }
    av_packet_unref(packet.get());
  }
  if (avcodec_send_packet(decoder.get(), nullptr) >= 0) receive_all();
  if (result.pictures == 0) {
    result.error = "no decoded video frames";
    result.detail = "input " + input + " ends or breaks off before a picture decodes";
  }
  return result;
}

}  // namespace

DimensionScanTotals::DimensionScanTotals(double sample_seconds) {
  if (sample_seconds > 0) {
    const double microseconds = std::trunc(sample_seconds * 1000000.0);
    // 2^63 is the first double beyond the 64-bit range.
    interval_us_ = microseconds >= 9223372036854775808.0 ? std::numeric_limits<std::int64_t>::max()
                                                         : static_cast<std::int64_t>(microseconds);
  }
}

void DimensionScanTotals::add(int width, int height, std::int64_t time) {
  DimensionSummary& summary = summaries_[{width, height}];
  summary.frame_count += 1;
  summary.last_frame = frames_;
  if (frames_ < summary.first_frame) summary.first_frame = frames_;
  if (interval_us_ == 0 || next_sample_ <= time) {
    summary.sample_count += 1;
    // Saturates: an interval past the end of the 64-bit clock samples no further picture.
    next_sample_ = time > std::numeric_limits<std::int64_t>::max() - interval_us_
                       ? std::numeric_limits<std::int64_t>::max()
                       : time + interval_us_;
  }
  ++frames_;
}

void DimensionRunBuilder::add(int width, int height) {
  if (width == width_ && height == height_) {
    ++kept_;
    if (open_run_) removed_.emplace_back(*open_run_, frames_);
    open_run_.reset();
  } else if (!open_run_) {
    open_run_ = frames_;
  }
  ++frames_;
}

std::vector<DimensionRange> DimensionRunBuilder::removed() const {
  std::vector<DimensionRange> ranges = removed_;
  if (open_run_) ranges.emplace_back(*open_run_, frames_);
  return ranges;
}

bool frame_index_matches_decoded(const std::optional<index::IndexedFramePtsRange>& index, std::uint64_t decoded) {
  return index.has_value() && index->frame_count == decoded;
}

DimensionScanReport scan_video_dimensions(const std::string& input, double sample_seconds) {
  DimensionScanTotals totals(sample_seconds);
  const DecodedVideo decoded = decode_dimensions(
      input, [&](int width, int height, std::int64_t time) { totals.add(width, height, time); });
  DimensionScanReport report;
  if (!decoded.error.empty()) {
    report.error = decoded.error;
    report.detail = decoded.detail;
    return report;
  }
  report.passed = true;
  report.sample_interval_seconds = sample_seconds;
  report.frame_count = totals.frame_count();
  for (const auto& [size, summary] : totals.summaries())
    report.dimensions.push_back({size.first, size.second, summary.sample_count, summary.frame_count,
                                 summary.first_frame, summary.last_frame});
  return report;
}

DimensionFilterReport filter_video_dimensions(const std::string& input, const std::string& output, int width,
                                              int height, const DimensionEditExport& edit_export) {
  DimensionFilterReport report;
  if (width < 1 || height < 1) {
    report.error = "invalid target dimensions";
    return report;
  }
  // The one open of the source, from before its first read: the decode, the
  // index and the export all read that file, and the export fails when it
  // changed since (a file cut short here would measure, and export, half).
  const index::SourceSession session = index::open_source_session(std::filesystem::u8path(input));
  // What a read of a file that changed meanwhile found is no finding of the source.
  const auto failure = [&report, &session](const std::string& error) {
    report.error = index::source_unchanged(session) ? error : index::source_change_reason(session);
    return report;
  };
  DimensionRunBuilder runs(width, height);
  const DecodedVideo decoded =
      decode_dimensions(session.read_path, [&](int picture_width, int picture_height, std::int64_t) {
        runs.add(picture_width, picture_height);
      });
  if (!decoded.error.empty()) {
    report.detail = decoded.detail;
    return failure(decoded.error);
  }
  if (runs.kept() == 0) return failure("target dimensions were not found");
  // The export counts display frames of the frame index; where its decoder
  // drops pictures this one keeps (or the reverse), every range would land on
  // other frames than the ones measured.
  const index::FramePtsBuild index = index::load_session_frame_pts(session, decoded.ordinal);
  if (!frame_index_matches_decoded(
          index.payload ? index::frame_pts_range(index.payload->pts, 0, decoded.pictures) : std::nullopt,
          decoded.pictures)) {
    return failure("decoded pictures do not match the source frame index");
  }
  const std::vector<DimensionRange> removed = runs.removed();
  report.edit_export = edit_export(session, output, decoded.pictures, removed);
  report.passed = report.edit_export.passed();
  report.width = width;
  report.height = height;
  report.source_frames = decoded.pictures;
  report.kept_frames = runs.kept();
  report.removed_ranges = removed.size();
  return report;
}

}  // namespace veltrane::media::staging
