#include "media/export/delivered_picture_audit.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <utility>
#include <unordered_map>

#include "media/convert/remux_timing.h"
#include "media/copy/delivered_picture_times.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/frame_pts_index.h"
#include "media/index/picture_windows.h"
#include "media/preview/frame_hash.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::exporting {
namespace {

// Window pictures one more frame thread of an audit decoder must have before
// it repays itself: every frame thread is a decoder copy with pictures of its
// own, and each audit opens fresh decoders whose picture buffers the library
// allocates and clears anew. Short windows (the seams and the tail of a
// copied range) decode faster in CPU, and no slower, on one thread.
constexpr std::uint64_t kWindowPicturesPerThread = 256;

int window_decode_threads(const std::vector<index::PictureWindow>& windows, int at_most) {
  std::uint64_t pictures = 0;
  for (const index::PictureWindow& window : windows) pictures += window.end - window.first;
  const std::uint64_t wanted = pictures / kWindowPicturesPerThread + 1;
  return static_cast<int>(std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(std::max(1, at_most))));
}

// Called with each decoded picture and its display ordinal; false stops the
// decode. The visitor digests only the pictures it compares.
using PictureVisitor = std::function<bool(std::uint64_t ordinal, const AVFrame* picture)>;

struct DecodedVideo {
  std::string error;
  std::uint64_t pictures = 0;
  std::uint64_t decode_time_regressions = 0;
};

// Whether `dts` after `last` goes back, beyond MPEG-2's small step back where
// a transport stream's groups meet, which is what its muxer writes.
bool decode_time_goes_back(bool mpeg12, std::optional<std::int64_t> last, const AVPacket& packet) {
  return last && packet.dts < *last &&
         !(mpeg12 && convert::tolerated_mpeg12_step_back(*last, packet.dts, packet.duration));
}

bool is_mpeg12(const AVCodecParameters& parameters) {
  return parameters.codec_id == AV_CODEC_ID_MPEG1VIDEO || parameters.codec_id == AV_CODEC_ID_MPEG2VIDEO;
}

// Decodes video stream `chosen` of `path` (-1: its first that is not cover
// art) from its start, in display order; the decode times of its packets are
// checked as they are read.
DecodedVideo decode_pictures(const std::filesystem::path& path, int chosen, const PictureVisitor& visit) {
  DecodedVideo result;
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, path) < 0) {
    result.error = "file could not be opened";
    return result;
  }
  const int stream = chosen < 0 ? ffmpeg::primary_video_stream(input.get()) : chosen;
  if (stream < 0 || static_cast<unsigned>(stream) >= input->nb_streams ||
      input->streams[stream]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
    result.error = "no video stream";
    return result;
  }
  const AVCodecParameters* parameters = input->streams[stream]->codecpar;
  const AVCodec* codec = ffmpeg::preferred_video_decoder(parameters->codec_id);
  ffmpeg::CodecContextHandle decoder(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  if (!decoder || avcodec_parameters_to_context(decoder.get(), parameters) < 0) {
    result.error = "no decoder";
    return result;
  }
  decoder->thread_count = ffmpeg::decoder_thread_count();
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    result.error = "decoder could not be opened";
    return result;
  }
  const bool mpeg12 = is_mpeg12(*parameters);
  ffmpeg::PacketHandle packet(av_packet_alloc());
  ffmpeg::FrameHandle frame(av_frame_alloc());
  if (!packet || !frame) {
    result.error = "out of memory";
    return result;
  }
  bool going = true;
  const auto receive = [&]() {
    while (going && avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      going = visit(result.pictures++, frame.get());
      av_frame_unref(frame.get());
    }
  };
  std::optional<std::int64_t> last_dts;
  int read = 0;
  while (going && (read = ffmpeg::read_packet(input.get(), packet.get())) >= 0) {
    if (packet->stream_index == stream) {
      if (packet->dts != AV_NOPTS_VALUE) {
        if (decode_time_goes_back(mpeg12, last_dts, *packet)) ++result.decode_time_regressions;
        last_dts = packet->dts;
      }
      // A picture the decoder refuses shows as a missing or changed one.
      avcodec_send_packet(decoder.get(), packet.get());
      receive();
    }
    av_packet_unref(packet.get());
  }
  if (going && read != AVERROR_EOF) {
    result.error = "file could not be read to its end";
    return result;
  }
  if (going && avcodec_send_packet(decoder.get(), nullptr) >= 0) receive();
  return result;
}

std::uint64_t frames_in(const std::vector<FrameRange>& ranges) {
  std::uint64_t frames = 0;
  for (const FrameRange& range : ranges) frames += range.second > range.first ? range.second - range.first : 0;
  return frames;
}

bool within(const std::vector<FrameRange>& ranges, std::uint64_t frame) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [frame](const FrameRange& range) { return frame >= range.first && frame < range.second; });
}

// What the comparison of the delivered pictures with the kept source
// pictures knows: output picture o shows `planned[o]`.
class PictureComparison {
 public:
  PictureComparison(DeliveredPictureAudit& audit, const std::vector<FrameRange>& kept,
                    const std::vector<FrameRange>& copied)
      : audit_(audit), kept_(kept), copied_(copied) {
    planned_.reserve(audit.expected_pictures);
    for (const FrameRange& range : kept) {
      for (std::uint64_t frame = range.first; frame < range.second; ++frame) planned_.push_back(frame);
    }
  }

  const std::vector<std::uint64_t>& planned() const { return planned_; }
  bool copied(std::uint64_t picture) const { return within(copied_, planned_[picture]); }
  std::uint64_t source_pictures() const { return source_hash_.size(); }

  // A source picture, kept or not (only the kept ones are remembered).
  void take_source(std::uint64_t frame, const AVFrame* picture) {
    if (!within(kept_, frame) || source_hash_.count(frame) != 0) return;
    take_source_digest(frame, preview::picture_digest(picture));
  }

  void take_source_digest(std::uint64_t frame, std::uint64_t hash) {
    if (!within(kept_, frame) || source_hash_.count(frame) != 0) return;
    source_hash_.emplace(frame, hash);
    frames_of_.emplace(hash, frame);
  }

  // Output picture `picture`: a copied one must be its source picture; a
  // re-encoded one must not be another kept source picture than its own.
  void take_output(std::uint64_t picture, const AVFrame* decoded) {
    if (picture >= planned_.size() || source_hash_.count(planned_[picture]) == 0) return;
    take_output_digest(picture, preview::picture_digest(decoded));
  }

  // The same for a picture digested before the source's pictures were known.
  void take_output_digest(std::uint64_t picture, std::uint64_t hash) {
    if (picture >= planned_.size()) return;  // counted, and failed by the count
    const std::uint64_t frame = planned_[picture];
    const auto own = source_hash_.find(frame);
    if (own == source_hash_.end()) return;
    if (own->second == hash) return;
    if (within(copied_, frame)) {
      ++audit_.copied_mismatches;
      failed_at(picture);
    } else if (frames_of_.count(hash) != 0) {
      ++audit_.misplaced_pictures;
      failed_at(picture);
    }
  }

  void failed_at(std::uint64_t picture) {
    if (!audit_.first_failed_picture || picture < *audit_.first_failed_picture) audit_.first_failed_picture = picture;
  }

 private:
  DeliveredPictureAudit& audit_;
  const std::vector<FrameRange>& kept_;
  const std::vector<FrameRange>& copied_;
  std::vector<std::uint64_t> planned_;
  std::unordered_map<std::uint64_t, std::uint64_t> source_hash_;      // frame -> hash
  std::unordered_multimap<std::uint64_t, std::uint64_t> frames_of_;  // hash -> frame
};

// The delivered pictures where decoder state changes: every re-encoded
// picture, the pictures on either side of each seam (where the pictures stop
// following one source run, or change between copied and re-encoded) and
// the last ones. The copied pictures between are the source's packets,
// proven byte for byte and in order by the payload audits.
std::vector<index::PlannedPiece> planned_pieces(const std::vector<std::uint64_t>& planned,
                                                const std::vector<FrameRange>& copied) {
  std::vector<index::PlannedPiece> pieces;
  for (std::uint64_t picture = 0; picture < planned.size(); ++picture) {
    const bool copy = within(copied, planned[picture]);
    if (pieces.empty() || planned[picture] != planned[picture - 1] + 1 || copy != pieces.back().copied) {
      pieces.push_back({picture, picture + 1, copy});
    } else {
      pieces.back().end = picture + 1;
    }
  }
  return pieces;
}

std::vector<index::PictureWindow> delivered_windows(const std::vector<index::PlannedPiece>& pieces,
                                                    std::uint64_t pictures,
                                                    const std::vector<std::uint64_t>& key_pictures) {
  return index::seam_windows(pieces, key_pictures, pictures, index::kSeamPictures, index::kWindowGap);
}

// The source frames the delivered windows show, as windows of the source's
// display frames.
std::vector<index::PictureWindow> source_windows(const std::vector<index::PictureWindow>& delivered,
                                                 const std::vector<std::uint64_t>& planned, std::uint64_t frames) {
  std::vector<index::PictureWindow> windows;
  for (const index::PictureWindow& window : delivered) {
    for (std::uint64_t picture = window.first; picture < window.end; ++picture) {
      const std::uint64_t frame = planned[picture];
      if (!windows.empty() && windows.back().end == frame) {
        ++windows.back().end;
      } else {
        windows.push_back({frame, frame + 1});
      }
    }
  }
  return index::merge_picture_windows(std::move(windows), frames, index::kWindowGap);
}

// The re-encoded pieces of the plan whose run in the delivered file decodes
// as the same source frames' run in a range file whose picture audit passed
// (`audited`, by the range's first source frame).
std::vector<index::PlannedPiece> audited_pieces(const std::vector<index::PlannedPiece>& pieces,
                                                const std::vector<std::uint64_t>& planned,
                                                const std::map<std::uint64_t, index::PlacedDecodeContexts>& audited,
                                                const index::DecodeContexts& delivered,
                                                std::span<const std::int64_t> delivered_pts) {
  std::vector<index::PlannedPiece> proven;
  for (const index::PlannedPiece& piece : pieces) {
    if (piece.copied || piece.end > delivered_pts.size()) continue;
    const std::uint64_t first = planned[piece.first];
    const std::uint64_t count = piece.end - piece.first;
    auto range = audited.upper_bound(first);
    if (range == audited.begin()) continue;
    --range;
    const index::PlacedDecodeContexts& read = range->second;
    const std::uint64_t at = first - range->first;
    if (at + count > read.pts.size()) continue;
    if (index::same_decode_context(delivered, delivered_pts.subspan(piece.first, count), read.contexts,
                                   std::span<const std::int64_t>(read.pts).subspan(at, count))) {
      proven.push_back(piece);
    }
  }
  return proven;
}

// The source windows left to decode once the pictures `recorded` holds of
// `wanted` are taken from it (counted in the audit).
std::vector<index::PictureWindow> unrecorded_windows(const std::vector<index::PictureWindow>& wanted,
                                                     const SourcePictureRecord& recorded, int stream,
                                                     std::uint64_t frames, PictureComparison& comparison,
                                                     DeliveredPictureAudit& audit) {
  std::vector<index::PictureWindow> left;
  for (const index::PictureWindow& window : wanted) {
    for (std::uint64_t frame = window.first; frame < window.end; ++frame) {
      if (const std::optional<std::uint64_t> digest = recorded.digest(stream, frame)) {
        comparison.take_source_digest(frame, *digest);
        ++audit.recorded_source_pictures;
      } else if (!left.empty() && left.back().end == frame) {
        ++left.back().end;
      } else {
        left.push_back({frame, frame + 1});
      }
    }
  }
  return index::merge_picture_windows(std::move(left), frames, index::kWindowGap);
}

// The audit with every picture of both files decoded, for a delivered file
// whose packets do not tell its pictures apart or a source without a usable
// index.
void audit_whole_files(DeliveredPictureAudit& audit, PictureComparison& comparison,
                       const std::filesystem::path& source, int source_stream,
                       const std::filesystem::path& delivered, std::uint64_t last_end) {
  const DecodedVideo read_source =
      decode_pictures(source, source_stream, [&](std::uint64_t frame, const AVFrame* picture) {
        comparison.take_source(frame, picture);
        return frame + 1 < last_end;
      });
  audit.decoded_source_pictures = read_source.pictures;
  if (!read_source.error.empty() || comparison.source_pictures() != audit.expected_pictures) {
    audit.error = read_source.error.empty() ? "source pictures missing" : "source " + read_source.error;
    return;
  }
  const DecodedVideo read_output = decode_pictures(delivered, -1, [&](std::uint64_t picture, const AVFrame* decoded) {
    comparison.take_output(picture, decoded);
    return true;
  });
  if (!read_output.error.empty()) audit.error = "delivered " + read_output.error;
  audit.pictures = read_output.pictures;
  audit.decoded_pictures = read_output.pictures;
  audit.decode_time_regressions = read_output.decode_time_regressions;
}

// The source's video stream and its display timeline of frames [0, end);
// no timeline when its index cannot be had.
struct SourceTimeline {
  int stream = -1;
  std::vector<std::int64_t> pts;
  AVRational time_base{0, 1};
  // The same pictures' times as a delivery gives them (copy::DeliveredPictureTimes).
  std::vector<std::int64_t> shown;
  AVRational shown_base{0, 1};
};

SourceTimeline source_timeline(const std::filesystem::path& source, int source_stream, std::uint64_t end) {
  SourceTimeline timeline;
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, source) < 0) return timeline;
  const int stream = source_stream < 0 ? ffmpeg::primary_video_stream(input.get()) : source_stream;
  if (stream < 0 || static_cast<unsigned>(stream) >= input->nb_streams) return timeline;
  const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(input.get(), stream);
  std::optional<index::IndexedFramePtsRange> range = index::indexed_frame_pts_range(source, 0, end, ordinal);
  if (!range || range->pts.size() != end) return timeline;
  // The times a delivery gives those pictures (its table): on the constant
  // rate's grid where the stream keeps one, else their own.
  std::optional<copy::DeliveredPictureTimes> table =
      copy::indexed_picture_times(nullptr, source.string(), input.get(), stream, {{0, end}});
  if (!table || table->size() != end) return timeline;
  timeline.stream = stream;
  timeline.pts = std::move(range->pts);
  timeline.time_base = input->streams[stream]->time_base;
  timeline.shown = std::move(table->times);
  timeline.shown_base = table->clock;
  return timeline;
}

// Counts the delivered pictures whose step to the next one differs from
// their source picture's own step (`planned[o]` is output picture o's source
// frame, whose successor in the source the ranges keep below `source.pts`'s
// end for every picture but the last). The allowance is a tick of each clock
// and two milliseconds: the Matroska work files round every time to its
// millisecond, and the container writer's return to the source's clock moves
// a time by up to that rounding again.
void count_picture_step_mismatches(DeliveredPictureAudit& audit, const index::DisplayTimeline& delivered,
                                   const SourceTimeline& source, const std::vector<std::uint64_t>& planned) {
  const AVRational delivered_base{delivered.time_base_num, delivered.time_base_den};
  if (delivered_base.num <= 0 || delivered_base.den <= 0 || source.time_base.num <= 0 || source.time_base.den <= 0) {
    return;
  }
  constexpr AVRational kMicroseconds{1, 1000000};
  const std::int64_t allowance = 2000 + av_rescale_q_rnd(1, delivered_base, kMicroseconds, AV_ROUND_UP) +
                                 av_rescale_q_rnd(1, source.time_base, kMicroseconds, AV_ROUND_UP);
  const std::size_t pictures = std::min(delivered.pts.size(), planned.size());
  for (std::size_t o = 0; o + 1 < pictures; ++o) {
    const std::uint64_t frame = planned[o];
    if (frame + 1 >= source.pts.size()) continue;
    const std::int64_t own = av_rescale_q(source.pts[frame + 1] - source.pts[frame], source.time_base, kMicroseconds);
    const std::int64_t step = av_rescale_q(delivered.pts[o + 1] - delivered.pts[o], delivered_base, kMicroseconds);
    if (std::abs(step - own) <= allowance) continue;
    ++audit.picture_step_mismatches;
    if (!audit.first_failed_picture || *audit.first_failed_picture > o) audit.first_failed_picture = o;
  }
}

// Counts the copied pictures that do not lie at their own time: output
// picture o's time from the first delivered picture against the source's
// steps of the pictures before it (each its source picture's step to the
// next source picture, seams included; a constant rate's on its grid),
// exactly, within one tick of the delivered clock (both ends rounded once
// onto it).
void count_picture_time_mismatches(DeliveredPictureAudit& audit, const index::DisplayTimeline& delivered,
                                   const SourceTimeline& source, const std::vector<std::uint64_t>& planned,
                                   PictureComparison& comparison) {
  const AVRational out{delivered.time_base_num, delivered.time_base_den};
  const AVRational in = source.shown_base;
  if (out.num <= 0 || out.den <= 0 || in.num <= 0 || in.den <= 0 || delivered.pts.empty()) return;
  const std::size_t pictures = std::min(delivered.pts.size(), planned.size());
  // In units of 1 / (out.den * in.den): exact for both clocks.
  const __int128 tick = static_cast<__int128>(out.num) * in.den;
  __int128 expected = 0;  // the source's time of picture o from the first, in source ticks
  for (std::size_t o = 0; o < pictures; ++o) {
    if (o > 0) {
      const std::uint64_t before = planned[o - 1];
      if (before + 1 >= source.shown.size()) return;
      expected += source.shown[before + 1] - source.shown[before];
    }
    if (!comparison.copied(o)) continue;
    const __int128 shown = static_cast<__int128>(delivered.pts[o] - delivered.pts.front()) * out.num * in.den;
    const __int128 own = expected * in.num * out.den;
    const __int128 off = shown > own ? shown - own : own - shown;
    if (off <= tick) continue;
    ++audit.picture_time_mismatches;
    comparison.failed_at(o);
  }
}

// The delivered windows' digests from the pictures a reader decoded of the
// file, when it decoded every one of them (as a decode of the windows that
// found them all); none otherwise.
std::optional<index::PictureWindowDecode> decoded_before(
    const DeliveredPacketTimes& times, const std::vector<index::PictureWindow>& windows, std::uint64_t planned,
    std::vector<std::pair<std::uint64_t, std::uint64_t>>& digests) {
  if (times.decoded.empty()) return std::nullopt;
  index::PictureWindowDecode result;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> found_digests;
  for (const index::PictureWindow& window : windows) {
    for (std::uint64_t picture = window.first; picture < window.end; ++picture) {
      if (picture >= times.timeline.pts.size()) return std::nullopt;
      const auto found = times.decoded.find(times.timeline.pts[picture]);
      if (found == times.decoded.end()) return std::nullopt;
      if (picture < planned) found_digests.emplace_back(picture, found->second);
      ++result.decoded;
    }
  }
  digests = std::move(found_digests);
  return result;
}

// Each kept range's converted count, its span from the source's indexed
// timestamps: to the picture after it, or past the source's last picture by
// the step before it. Without an index the pictures are spaced at the
// stream's rate, as the transcode places pictures without a time. Empty when
// the source cannot be opened.
std::optional<std::uint64_t> converted_pictures(const std::filesystem::path& source, int source_stream,
                                                const std::vector<FrameRange>& kept, std::uint64_t last_end,
                                                const ConvertedPictureCount& converted) {
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, source) < 0) return std::nullopt;
  const int stream = source_stream < 0 ? ffmpeg::primary_video_stream(input.get()) : source_stream;
  if (stream < 0 || static_cast<unsigned>(stream) >= input->nb_streams) return std::nullopt;
  const AVStream* video = input->streams[stream];
  const AVRational rate =
      video->avg_frame_rate.num > 0 && video->avg_frame_rate.den > 0 ? video->avg_frame_rate : AVRational{25, 1};
  const std::int64_t period = std::max<std::int64_t>(av_rescale_q(1, av_inv_q(rate), video->time_base), 1);
  const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(input.get(), stream);
  std::vector<std::int64_t> pts;
  if (std::optional<index::IndexedFramePtsRange> range = index::indexed_frame_pts_range(source, 0, last_end, ordinal);
      range && range->pts.size() == last_end) {
    pts = std::move(range->pts);
    if (range->frame_count > last_end) {
      const std::optional<index::IndexedFramePtsRange> next =
          index::indexed_frame_pts_range(source, last_end, last_end + 1, ordinal);
      if (next && next->pts.size() == 1) pts.push_back(next->pts.front());
    }
  }
  std::uint64_t pictures = 0;
  for (const FrameRange& range : kept) {
    if (range.second <= range.first) continue;
    const std::uint64_t length = range.second - range.first;
    std::int64_t span = static_cast<std::int64_t>(length) * period;
    if (range.second < pts.size()) {
      span = pts[range.second] - pts[range.first];
    } else if (range.second == pts.size()) {
      const std::int64_t step = range.second >= 2 ? pts[range.second - 1] - pts[range.second - 2] : period;
      span = pts[range.second - 1] + step - pts[range.first];
    }
    pictures += converted(length, span, video->time_base);
  }
  return pictures;
}

// The audit of a delivery whose pictures are all new ones: their count and
// their decode times, from the packets when they name one picture each, else
// decoded whole.
void audit_converted_pictures(DeliveredPictureAudit& audit, const std::filesystem::path& source, int source_stream,
                              const std::filesystem::path& delivered, const std::vector<FrameRange>& kept,
                              std::uint64_t last_end, const DeliveredPacketTimes& packet_times,
                              const ConvertedPictureCount& converted) {
  const std::optional<std::uint64_t> expected = converted_pictures(source, source_stream, kept, last_end, converted);
  if (!expected) {
    audit.error = "source file could not be opened";
    return;
  }
  audit.expected_pictures = *expected;
  const index::DisplayTimeline& timeline = packet_times.timeline;
  if (timeline.error.empty() && timeline.one_picture_per_packet) {
    audit.pictures = timeline.pts.size();
    audit.decode_time_regressions = packet_times.decode_time_regressions;
    return;
  }
  const DecodedVideo read_output = decode_pictures(delivered, -1, [](std::uint64_t, const AVFrame*) { return true; });
  if (!read_output.error.empty()) audit.error = "delivered " + read_output.error;
  audit.pictures = read_output.pictures;
  audit.decoded_pictures = read_output.pictures;
  audit.decode_time_regressions = read_output.decode_time_regressions;
}

// The delivered file's packet times, read whole here.
DeliveredPacketTimes read_packet_times(const std::filesystem::path& delivered) {
  DeliveredPacketTimesReading reading;
  DeliveredPacketTimes times;
  const ffmpeg::PacketWatch watch{
      [&reading](const AVFormatContext& input, const AVPacket& packet) { reading.observe(input, packet); },
      [&reading, &times](const AVFormatContext& input, const std::filesystem::path&, int status) {
        times = reading.finish(input, status);
      },
      {}};
  index::DisplayTimeline timeline = index::read_display_timeline(delivered, watch);
  // A file that did not open, or has no video, was never read.
  if (!timeline.error.empty()) return {std::move(timeline), 0, {}, {}};
  return times;
}

}  // namespace

void record_planned_source_pictures(const std::filesystem::path& source, int source_stream,
                                    const std::vector<FrameRange>& kept, const std::vector<FrameRange>& copied,
                                    SourcePictureRecord& recorded, int threads,
                                    const index::PlacedDecodeContexts* source_contexts) {
  std::vector<std::uint64_t> planned;
  std::uint64_t last_end = 0;
  for (const FrameRange& range : kept) {
    for (std::uint64_t frame = range.first; frame < range.second; ++frame) planned.push_back(frame);
    last_end = std::max(last_end, range.second);
  }
  if (planned.empty()) return;
  ffmpeg::FormatInputHandle input;
  if (ffmpeg::open_local_input_with_streams(input, source) < 0) return;
  const int stream = source_stream < 0 ? ffmpeg::primary_video_stream(input.get()) : source_stream;
  if (stream < 0 || static_cast<unsigned>(stream) >= input->nb_streams) return;
  const std::optional<index::IndexedFramePtsRange> placed =
      index::indexed_frame_pts_range(source, 0, last_end, ffmpeg::video_stream_ordinal(input.get(), stream));
  if (!placed || placed->pts.size() != last_end) return;
  const std::vector<std::int64_t>& pts = placed->pts;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet) return;
  // The delivered file's key pictures as the plan tells them: the first
  // picture of each piece (an encode's, or a copy's, which starts at a
  // source key) and the source's next key picture in each copied piece,
  // read from the packets after a seek, else taken a long group on. They
  // only place the windows: the audit decodes whatever they miss.
  constexpr std::uint64_t kKeyReach = 300;
  const std::vector<index::PlannedPiece> pieces = planned_pieces(planned, copied);
  std::vector<std::uint64_t> keys;
  for (const index::PlannedPiece& piece : pieces) {
    keys.push_back(piece.first);
    if (!piece.copied) continue;
    const std::uint64_t first = planned[piece.first];
    std::uint64_t next = first + kKeyReach;
    if (av_seek_frame(input.get(), stream, pts[first], AVSEEK_FLAG_BACKWARD) >= 0) {
      for (std::uint64_t read = 0; read < kKeyReach && ffmpeg::read_packet(input.get(), packet.get()) >= 0;) {
        const bool key = packet->stream_index == stream && (packet->flags & AV_PKT_FLAG_KEY) != 0;
        const std::int64_t at = packet->pts;
        read += packet->stream_index == stream ? 1 : 0;
        av_packet_unref(packet.get());
        if (!key || at == AV_NOPTS_VALUE || at <= pts[first]) continue;
        next = static_cast<std::uint64_t>(std::lower_bound(pts.begin(), pts.end(), at) - pts.begin());
        break;
      }
    }
    if (next > first && next - first < piece.end - piece.first) keys.push_back(piece.first + (next - first));
  }
  std::sort(keys.begin(), keys.end());
  std::vector<index::PictureWindow> planned_windows = delivered_windows(pieces, planned.size(), keys);
  if (source_contexts != nullptr) {
    planned_windows = index::without_pieces(
        planned_windows, index::context_proven_pieces(pieces, planned, *source_contexts, nullptr, {}));
  }
  const std::vector<index::PictureWindow> windows = source_windows(planned_windows, planned, last_end);
  std::vector<index::PictureWindow> left;
  for (const index::PictureWindow& window : windows) {
    for (std::uint64_t frame = window.first; frame < window.end; ++frame) {
      if (recorded.digest(stream, frame)) continue;
      if (!left.empty() && left.back().end == frame) {
        ++left.back().end;
      } else {
        left.push_back({frame, frame + 1});
      }
    }
  }
  left = index::merge_picture_windows(std::move(left), last_end, index::kWindowGap);
  if (left.empty()) return;
  input.reset();
  const boundary::SourcePictureSeen record = recorded.recorder();
  // The record is safe for decodes side by side, each window run on a decoder of one thread.
  index::decode_picture_windows_side_by_side(
      source, stream, pts, left, [&](std::uint64_t frame, const AVFrame& picture) { record(stream, frame, picture); },
      threads);
}

void DeliveredPacketTimesReading::observe(const AVFormatContext& input, const AVPacket& packet) {
  timeline_.observe(input, packet);
  if (stream_ == -2) stream_ = ffmpeg::primary_video_stream(&input);
  contexts_.observe(input, packet, stream_);
  if (packet.stream_index != stream_ || packet.dts == AV_NOPTS_VALUE) return;
  if (decode_time_goes_back(is_mpeg12(*input.streams[stream_]->codecpar), last_dts_, packet)) {
    ++decode_time_regressions_;
  }
  last_dts_ = packet.dts;
}

DeliveredPacketTimes DeliveredPacketTimesReading::finish(const AVFormatContext& input, int status) {
  return {timeline_.finish(input, status), decode_time_regressions_, {}, contexts_.finish()};
}

DeliveredPictureAudit audit_delivered_pictures(const std::filesystem::path& source, int source_stream,
                                               const std::filesystem::path& delivered,
                                               const std::vector<FrameRange>& kept,
                                               const std::vector<FrameRange>& copied,
                                               const DeliveredPacketTimes* read,
                                               const ConvertedPictureCount& converted, bool own_times,
                                               const SourcePictureRecord* recorded,
                                               const index::PlacedDecodeContexts* source_contexts) {
  DeliveredPictureAudit audit;
  audit.expected_pictures = frames_in(kept);
  std::uint64_t last_end = 0;
  for (const FrameRange& range : kept) last_end = std::max(last_end, range.second);
  const DeliveredPacketTimes times = read != nullptr ? DeliveredPacketTimes{} : read_packet_times(delivered);
  const DeliveredPacketTimes& packet_times = read != nullptr ? *read : times;
  if (converted) {
    audit_converted_pictures(audit, source, source_stream, delivered, kept, last_end, packet_times, converted);
    audit.passed = audit.error.empty() && audit.pictures == audit.expected_pictures && audit.decode_time_regressions == 0;
    if (audit.error.empty() && audit.pictures != audit.expected_pictures) {
      audit.first_failed_picture = std::min(audit.pictures, audit.expected_pictures);
    }
    return audit;
  }
  PictureComparison comparison(audit, kept, copied);

  // Windows only while the delivered packets name one picture each, as many
  // as planned, and the source's index places its frames.
  const index::DisplayTimeline& timeline = packet_times.timeline;
  const std::uint64_t decode_time_regressions = packet_times.decode_time_regressions;
  SourceTimeline source_frames;
  if (timeline.error.empty() && timeline.one_picture_per_packet && timeline.pts.size() == audit.expected_pictures &&
      audit.expected_pictures > 0) {
    source_frames = source_timeline(source, source_stream, last_end);
  }
  bool windowed = !source_frames.pts.empty();
  if (windowed) {
    const std::vector<std::uint64_t>& planned = comparison.planned();
    const std::vector<index::PlannedPiece> pieces = planned_pieces(planned, copied);
    std::vector<index::PictureWindow> windows = delivered_windows(pieces, planned.size(), timeline.key_pictures);
    // Copied runs that decode as their source runs are not decoded.
    std::optional<index::PlacedDecodeContexts> read_contexts;
    if (source_contexts == nullptr) {
      read_contexts = index::read_source_decode_contexts(source, source_frames.stream, last_end);
      if (read_contexts) source_contexts = &*read_contexts;
    }
    std::vector<index::PlannedPiece> proven;
    if (source_contexts != nullptr) {
      proven = index::context_proven_pieces(pieces, planned, *source_contexts, &packet_times.contexts, timeline.pts);
    }
    // Re-encoded runs that decode as a range file's audited runs were judged there.
    if (recorded != nullptr) {
      for (const index::PlannedPiece& piece : audited_pieces(pieces, planned, recorded->audited(), packet_times.contexts,
                                                             timeline.pts)) {
        proven.push_back(piece);
      }
      std::sort(proven.begin(), proven.end(),
                [](const index::PlannedPiece& a, const index::PlannedPiece& b) { return a.first < b.first; });
    }
    for (const index::PlannedPiece& piece : proven) audit.context_proven_pictures += piece.end - piece.first;
    windows = index::without_pieces(windows, proven);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> delivered_digests;
    std::optional<index::PictureWindowDecode> read_output =
        decoded_before(packet_times, windows, comparison.planned().size(), delivered_digests);
    // Without the reading's pictures the two files' windows are decoded side
    // by side, each with at most half the cores (and so about half the
    // pictures held): the delivered pictures are digested as they come and
    // compared once the source's are known. Where the run records source
    // pictures the audit takes them by their digests, and the delivered
    // file takes every core. Its windows are short (the seams): they go in
    // runs side by side, a decoder of one thread each, not through one
    // decoder whose frame threads wait at every window's end.
    const int all_threads = ffmpeg::decoder_thread_count();
    const int half_threads = read_output ? all_threads : std::max(1, all_threads / 2);
    const int delivered_groups = recorded != nullptr ? all_threads : half_threads;
    std::future<index::PictureWindowDecode> delivered_decode;
    std::mutex digests_taken;
    if (!read_output) {
      delivered_decode = std::async(std::launch::async, [&] {
        return index::decode_picture_windows_side_by_side(
            delivered, timeline.stream, timeline.pts, windows,
            [&](std::uint64_t picture, const AVFrame& decoded) {
              if (picture >= comparison.planned().size()) return;
              const std::uint64_t digest = preview::picture_digest(&decoded);
              const std::lock_guard<std::mutex> hold(digests_taken);
              delivered_digests.emplace_back(picture, digest);
            },
            delivered_groups);
      });
    }
    if (recorded != nullptr) recorded->settle();
    const std::vector<index::PictureWindow> wanted = source_windows(windows, comparison.planned(), last_end);
    const std::vector<index::PictureWindow> source_left =
        recorded != nullptr
            ? unrecorded_windows(wanted, *recorded, source_frames.stream, last_end, comparison, audit)
            : wanted;
    const int source_threads = window_decode_threads(source_left, half_threads);
    const index::PictureWindowDecode read_source =
        source_left.empty()
            ? index::PictureWindowDecode{}
            : index::decode_picture_windows(
                  source, source_frames.stream, source_frames.pts, source_left,
                  [&](std::uint64_t frame, const AVFrame& picture) { comparison.take_source(frame, &picture); },
                  source_threads);
    audit.decoded_source_pictures = read_source.decoded;
    if (!read_output) read_output = delivered_decode.get();
    // A source whose decoder places its pictures otherwise than its index is decoded whole.
    windowed = read_source.error.empty() && read_source.unplaced == 0 && read_source.missing == 0;
    if (windowed) {
      for (const auto& [picture, hash] : delivered_digests) comparison.take_output_digest(picture, hash);
      // A window its seek cannot place, or a picture its packet promised that
      // the decoder did not give there, is judged by the whole decode, the
      // findings here set aside.
      windowed = read_output->error.empty() && read_output->unplaced == 0 && read_output->missing == 0;
      if (windowed) {
        audit.windowed = true;
        audit.pictures = timeline.pts.size();
        audit.decoded_pictures = read_output->decoded;
        audit.decode_time_regressions = decode_time_regressions;
      } else {
        audit.copied_mismatches = 0;
        audit.misplaced_pictures = 0;
        audit.first_failed_picture.reset();
      }
    }
  }
  if (!windowed) audit_whole_files(audit, comparison, source, source_stream, delivered, last_end);
  // The steps need the source's index, read for the windows above.
  if (!source_frames.pts.empty()) {
    count_picture_step_mismatches(audit, timeline, source_frames, comparison.planned());
    if (own_times) count_picture_time_mismatches(audit, timeline, source_frames, comparison.planned(), comparison);
  }
  if (audit.error.empty() && audit.pictures != audit.expected_pictures) {
    comparison.failed_at(std::min(audit.pictures, audit.expected_pictures));
  }
  audit.passed = audit.error.empty() && audit.pictures == audit.expected_pictures && audit.copied_mismatches == 0 &&
                 audit.misplaced_pictures == 0 && audit.decode_time_regressions == 0 &&
                 audit.picture_step_mismatches == 0 && audit.picture_time_mismatches == 0;
  return audit;
}

}  // namespace veltrane::media::exporting
