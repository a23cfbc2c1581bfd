/*
 * Joins the video of two segments into one Matroska file without re-encoding, the second following
 * the first on one timeline. A single run() goes through set-up, copying the first segment,
 * copying the second, and finishing. The first copy leaves behind the end of its pictures and its
 * last decode time, and the second segment's offsets are built from these. HEVC packets go through
 * a packet preparation step and a reordering clock, other codecs through a simpler step clock. The
 * first error recorded stops the work and shapes the report, and the output path is only replaced
 * at the very end.
 */
#include "media/boundary/segment_join.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/report_members.h"
#include "core/paths.h"
#include "media/boundary/stream_helpers.h"
#include "media/boundary/video_segment.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/reordered_video_decode_clock.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/ffmpeg/stream_side_data.h"
#include "media/index/frame_index_cache.h"
#include "media/index/frame_pts_index.h"
#include "media/index/source_session.h"
#include "platform/files.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::boundary {
namespace {

// Unit the source span is kept in, since it is measured before the output's time base is known.
constexpr AVRational kMicroseconds{1, 1000000};
// FFmpeg defines this as the lowest 64-bit value, so it compares below every real timestamp. Each
// minimum, maximum or shift has to test for it first, or an absent time would win the comparison
// or turn into a number.
constexpr std::int64_t kUnset = AV_NOPTS_VALUE;

// One input segment and, for HEVC, the parameter-set state its packets are
// prepared under.
struct Segment : VideoSegment {
  std::vector<std::uint8_t> hevc_state;
};

// One object makes one join: counters, bases, clocks and the error are never reset, so run() is to
// be called once.
class SegmentJoin {
 public:
  SegmentJoin(const std::string& first, const std::string& second, const std::string& output, std::uint64_t first_frame,
              std::uint64_t second_frame, bool parameters_from_first, const std::string& timing_source,
              const SegmentOpener& open, ffmpeg::WrittenFile kind)
      : first_path_(first),
        second_path_(second),
        output_path_(output),
        first_frame_(first_frame),
        second_frame_(second_frame),
        parameters_from_first_(parameters_from_first),
        timing_source_(timing_source),
        open_(open),
        kind_(kind) {}

  core::StepOutcome run();

 private:
  std::optional<std::string> set_up();
  std::optional<std::string> open_segment(Segment& segment, const std::string& path);
  std::optional<std::string> measure_source_span();
  std::optional<std::string> open_output();
  int pre_scan_second();
  bool copy_first();
  bool copy_second();
  bool finish();
  bool segments_unchanged() const;

  void step_decode_timestamp(AVPacket* packet);
  void place_second_packet(AVPacket* packet);
  int write(Segment& segment, AVPacket* packet, bool first_packet);
  int write_hevc(Segment& segment, AVPacket* packet, bool first_packet);
  bool fail(const char* phase, int code);

  std::string failure_report() const;
  // A set-up failure names no phase and no FFmpeg code.
  core::StepOutcome failed(std::string report) const;
  std::string success_report() const;

  // The paths and the opener are references to the caller's arguments, which have to outlive this
  // object. The wrappers below ensure it by building the object and running it within one call.
  const std::string& first_path_;
  const std::string& second_path_;
  const std::string& output_path_;
  const std::uint64_t first_frame_;
  const std::uint64_t second_frame_;
  const bool parameters_from_first_;
  const std::string& timing_source_;
  const SegmentOpener& open_;
  const ffmpeg::WrittenFile kind_;
  // Both segments, held from before the first read of either to the publish:
  // a segment cut short or renamed over meanwhile would join half of a file.
  index::SourceSession first_source_;
  index::SourceSession second_source_;

  Segment first_;
  Segment second_;
  ffmpeg::MuxedOutput muxed_;
  // Owned by the context inside muxed_, so it is not freed here and must not be used after the
  // discard.
  AVStream* output_stream_ = nullptr;
  // Provisional until open_output has written the header, after which it holds the unit the muxer
  // chose. Timestamps below are in that unit unless said otherwise.
  AVRational output_base_{1, 1000};
  // One packet serves both copy loops, so each loop releases its contents after every write and
  // once more on leaving.
  ffmpeg::PacketHandle packet_;
  bool hevc_ = false;

  // Empty without a timing source; the second segment then starts where the first one's pictures
  // end.
  std::optional<std::int64_t> first_span_us_;
  // These two counts also mark the first packet of each segment: zero is what triggers the
  // parameter-set prefix and, for the second, the choice of offsets.
  std::uint64_t first_packets_ = 0;
  std::uint64_t second_packets_ = 0;
  std::uint64_t injected_bytes_ = 0;

  // Time taken off all of the first segment's timestamps so that the output starts near zero.
  std::int64_t first_base_ = kUnset;
  std::int64_t first_min_pts_ = kUnset;
  // Where the second segment's earliest picture is placed, on the output timeline.
  std::int64_t first_end_ = 0;

  // Lowest times over the whole second segment, gathered before the copy because its first packet
  // need not hold its first shown picture.
  std::int64_t scan_min_pts_ = kUnset;
  std::int64_t scan_min_dts_ = kUnset;
  std::int64_t composition_lead_ = 0;

  std::int64_t second_pts_base_ = kUnset;
  std::int64_t second_dts_base_ = kUnset;
  std::int64_t presentation_offset_ = 0;
  std::int64_t decode_offset_ = 0;

  std::int64_t last_dts_ = kUnset;  // the step clock, across both segments
  ffmpeg::ReorderedVideoDecodeClock hevc_clock_;

  const char* phase_ = nullptr;
  // Zero means no failure so far; the copy loops test it to stop.
  int error_ = 0;
};

// Runs the stages in order, each only if the one before it succeeded, and turns the result into
// one outcome. A set-up failure brings its own text, while a later one is told through phase_ and
// error_.
core::StepOutcome SegmentJoin::run() {
  // Publishing replaces the file at the output path, so an output that is also a segment would
  // overwrite its own input. This is tested before anything is opened.
  if (core::same_file_path(output_path_, first_path_) || core::same_file_path(output_path_, second_path_))
    return failed(bare_error("segment and output paths must differ"));
  if (!platform::is_replaceable_destination(output_path_)) return failed(bare_error("output is not a regular file"));
  first_source_ = index::open_source_session(first_path_);
  second_source_ = index::open_source_session(second_path_);
  std::optional<std::string> failure = set_up();
  const bool done = !failure && copy_first() && copy_second() && finish();
  // Anything short of a published file leaves only the work file, which the
  // muxed output removes.
  muxed_.discard();
  if (done) return core::finished_step(true, success_report());
  // What failed on a segment that changed failed on the change.
  if (!segments_unchanged()) {
    return core::failed_step("source", index::kSourceChanged, 0,
                             "{\"error\":" + core::json_quote(index::kSourceChanged) + "}");
  }
  return failed(failure ? std::move(*failure) : failure_report());
}

// Asked before publishing, so that a join of changed input is not put in place, and again after a
// failure, so that the change is reported rather than the read or write error it caused.
bool SegmentJoin::segments_unchanged() const {
  return index::source_unchanged(first_source_) && index::source_unchanged(second_source_);
}

core::StepOutcome SegmentJoin::failed(std::string report) const {
  // With no FFmpeg code recorded the phase and the message stay empty, and the report text alone
  // tells what went wrong.
  return core::failed_step(phase_ != nullptr ? phase_ : "", error_ != 0 ? "segment join failed" : "", error_,
                           std::move(report));
}

// The order matters. The header has to be written before the second segment is scanned, since the
// scan converts times to the output's time base, and the scan has to be over before the first
// packet is copied, since it reads the second segment to its end.
std::optional<std::string> SegmentJoin::set_up() {
  packet_.reset(av_packet_alloc());
  if (!packet_) return bare_error("segment open failed");
  if (auto failure = open_segment(first_, first_path_)) return failure;
  if (auto failure = open_segment(second_, second_path_)) return failure;
  if (first_.video < 0 || second_.video < 0) return bare_error("segment video stream not found");
  if (!timing_source_.empty()) {
    if (auto failure = measure_source_span()) return failure;
  }
  if (auto failure = open_output()) return failure;
  if (const int status = pre_scan_second(); status < 0) {
    // Unlike the other set-up failures, a failed scan is a read error with a phase and a code, so
    // it is recorded and reported in the form used for copy failures.
    fail("second-read", status);
    muxed_.discard();
    return failure_report();
  }
  // The scan has used up the second segment, so it is taken back to its start for the copy. The
  // flush drops what the demuxer still has buffered from the first pass.
  if (av_seek_frame(second_.format.get(), second_.video, 0, AVSEEK_FLAG_BACKWARD) < 0)
    return bare_error("second segment rewind failed");
  avformat_flush(second_.format.get());
  return std::nullopt;
}

std::optional<std::string> SegmentJoin::open_segment(Segment& segment, const std::string& path) {
  if (open_(segment.format, path) < 0 || take_video_segment(segment) < 0) return bare_error("segment open failed");
  return std::nullopt;
}

// Finds the source's own time distance between the two segments' first frames. Any doubt about the
// timing fails the join; it does not fall back to the first segment's end.
std::optional<std::string> SegmentJoin::measure_source_span() {
  const std::string unavailable = bare_error("join source frame timing is unavailable or discontinuous");
  ffmpeg::FormatInputHandle source;
  if (ffmpeg::open_local_input_with_streams(source, timing_source_) < 0)
    return bare_error("join source timing open failed");
  const int video = ffmpeg::primary_video_stream(source.get());
  if (video < 0) return bare_error("join source video timing unavailable");
  const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(source.get(), video);
  const AVRational time_base = source->streams[video]->time_base;
  // Only the stream's ordinal and time base are needed from here on, as the index is asked by
  // path, so the input is closed before the look-ups.
  source.reset();

  const auto frame_pts = [&](std::uint64_t frame) -> std::optional<std::int64_t> {
    // The range look-up needs frame + 1, which would wrap to zero for the highest value. That
    // frame, and one the range does not give, go to the single-frame look-up.
    if (frame != std::numeric_limits<std::uint64_t>::max()) {
      const auto range = index::indexed_frame_pts_range(timing_source_, frame, frame + 1, ordinal);
      if (range && !range->pts.empty()) return range->pts.front();
    }
    return index::indexed_frame_pts(timing_source_, frame, ordinal);
  };
  std::optional<std::int64_t> p1;
  std::optional<std::int64_t> p2;
  try {
    p1 = frame_pts(first_frame_);
    p2 = frame_pts(second_frame_);
  } catch (const std::exception&) {
    // The index could not fingerprint or cache the source: no timing to trust.
    return unavailable;
  }
  // The second frame has to come strictly later, and the difference has to fit in 64 bits, before
  // it is used as a span.
  std::int64_t span = 0;
  if (!p1 || !p2 || *p2 <= *p1 || __builtin_sub_overflow(*p2, *p1, &span) || time_base.num <= 0 ||
      time_base.den <= 0)
    return unavailable;
  // With a time base of 1/24, frames at 100 and 148 are 48 units apart, which gives 2000000
  // microseconds.
  first_span_us_ = av_rescale_q(span, time_base, kMicroseconds);
  return std::nullopt;
}

std::optional<std::string> SegmentJoin::open_output() {
  if (kind_ == ffmpeg::WrittenFile::work_piece) muxed_.leave_out_checksums();
  if (muxed_.create(output_path_, "matroska") < 0) return bare_error("join output context failed");
  // The header can describe only one segment. The packets of the other need their own parameter
  // sets in the stream, which the copy stages put there.
  const Segment& parameters = parameters_from_first_ ? first_ : second_;
  output_stream_ = avformat_new_stream(muxed_.context(), nullptr);
  if (output_stream_ == nullptr || ffmpeg::copy_stream_parameters(output_stream_, parameters.stream) < 0)
    return bare_error("join stream setup failed");
  // A tag copied from another container may not suit Matroska; zero leaves the choice to the
  // muxer.
  output_stream_->codecpar->codec_tag = 0;
  // Only a request: writing the header may replace it, which is why output_base_ is read back
  // afterwards.
  output_stream_->time_base = second_.stream->time_base;
  output_stream_->avg_frame_rate = parameters.stream->avg_frame_rate;
  output_stream_->r_frame_rate = parameters.stream->r_frame_rate;
  // Decode times are left to the muxer, which derives them from the
  // presentation times over the stream's reorder delay: the delay must cover
  // the deeper reordering of the two segments, or a valid B-picture order of
  // the other segment reads as decode times going backwards.
  output_stream_->codecpar->video_delay =
      std::max(first_.stream->codecpar->video_delay, second_.stream->codecpar->video_delay);
  // This one flag selects the whole path from here on: how parameter sets are carried, which clock
  // sets decode times and which write call is used.
  hevc_ = output_stream_->codecpar->codec_id == AV_CODEC_ID_HEVC;
  // HEVC decode timestamps come from the reordering clock and may lie below zero.
  if (hevc_) muxed_.context()->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  if (muxed_.open_file() < 0 || avformat_write_header(muxed_.context(), nullptr) < 0)
    return bare_error("join header failed");
  output_base_ = output_stream_->time_base;
  return std::nullopt;
}

// Minima and composition lead of the second segment, in the output time base.
int SegmentJoin::pre_scan_second() {
  ffmpeg::PacketHandle scan(av_packet_alloc());
  if (!scan) return AVERROR(ENOMEM);
  const AVRational from = second_.stream->time_base;
  for (;;) {
    const int status = read_video_packet(second_, scan.get());
    if (status == AVERROR_EOF) return 0;
    if (status < 0) return status;
    // Converted packet by packet, so the minima can be set directly against first_end_ and the
    // times the copy loop works with.
    const std::int64_t pts = scan->pts == kUnset ? kUnset : av_rescale_q(scan->pts, from, output_base_);
    const std::int64_t dts = scan->dts == kUnset ? kUnset : av_rescale_q(scan->dts, from, output_base_);
    if (pts != kUnset) scan_min_pts_ = scan_min_pts_ == kUnset ? pts : std::min(scan_min_pts_, pts);
    if (dts != kUnset) scan_min_dts_ = scan_min_dts_ == kUnset ? dts : std::min(scan_min_dts_, dts);
    // Largest distance by which a picture is shown after it is decoded: pts 120 with dts 40 gives
    // 80. It starts at zero, so it never goes negative.
    if (pts != kUnset && dts != kUnset) composition_lead_ = std::max(composition_lead_, pts - dts);
    av_packet_unref(scan.get());
  }
}

// Raises a decode timestamp that does not advance past the previous one and
// gives a packet without presentation time its decode time.
void SegmentJoin::step_decode_timestamp(AVPacket* packet) {
  // A packet without a duration still moves the clock by one unit. With the last time at 40, a
  // packet at dts 40 and duration 20 is raised to 60. The raise comes before the missing pts is
  // filled in, so that pts gets the corrected time. For codecs other than HEVC, write() clears the
  // dts afterwards, and this clock reaches the file only through such filled-in times.
  const std::int64_t step = std::max<std::int64_t>(packet->duration, 1);
  if (last_dts_ != kUnset && packet->dts <= last_dts_) packet->dts = last_dts_ + step;
  if (packet->pts == kUnset) packet->pts = packet->dts;
  last_dts_ = packet->dts;
}

// Copies the first segment, moved to start near zero, and works out where the second one begins.
bool SegmentJoin::copy_first() {
  // Needed only when the header carries the second segment's parameters: a decoder starting on the
  // first segment would otherwise lack the sets its packets refer to. HEVC packets get theirs in
  // write_hevc.
  const std::vector<std::uint8_t> prefix =
      !hevc_ && !parameters_from_first_ ? codec_parameter_set_prefix(first_.stream->codecpar)
                                        : std::vector<std::uint8_t>{};
  AVPacket* packet = packet_.get();
  int status = 0;
  while ((status = read_video_packet(first_, packet)) == 0) {
    if (first_packets_ == 0 && !prefix.empty()) {
      if (prepend_packet_bytes(packet, prefix)) {
        injected_bytes_ += prefix.size();
      } else {
        fail("first-prefix", AVERROR(ENOMEM));
      }
    }
    av_packet_rescale_ts(packet, first_.stream->time_base, output_base_);
    // The base is the lower of the two times on the first packet that has any, so neither turns
    // negative there: pts 1080 and dts 1000 give a base of 1000 and leave 80 and 0. Both times are
    // moved by the same amount, which keeps the distance between decoding and showing.
    if (first_base_ == kUnset && (packet->pts != kUnset || packet->dts != kUnset)) {
      first_base_ = packet->pts != kUnset && packet->dts != kUnset ? std::min(packet->pts, packet->dts)
                    : packet->pts != kUnset                        ? packet->pts
                                                                   : packet->dts;
    }
    if (first_base_ != kUnset) {
      if (packet->pts != kUnset) packet->pts -= first_base_;
      if (packet->dts != kUnset) packet->dts -= first_base_;
    }
    // HEVC is left out because its decode times are set by hevc_clock_ when the packet is written.
    // For the others, a packet with a pts but no dts passes unchanged and does not advance the
    // step clock.
    if (!hevc_) {
      if (packet->dts != kUnset) {
        step_decode_timestamp(packet);
      } else if (packet->pts == kUnset) {
        packet->pts = 0;
      }
    }
    // The end is the highest one seen, not the last packet's, because packets come in decode
    // order: pts 80 then pts 40, each lasting 40, end at 120.
    if (packet->pts != kUnset) {
      first_min_pts_ = first_min_pts_ == kUnset ? packet->pts : std::min(first_min_pts_, packet->pts);
      first_end_ = std::max(first_end_, packet->pts + std::max<std::int64_t>(packet->duration, 1));
    }
    // The byte position belongs to the input file and means nothing in the output.
    packet->pos = -1;
    packet->stream_index = output_stream_->index;
    // A failed prefix is recorded above without leaving the loop; this stops the packet before it
    // is written.
    if (error_ != 0) break;
    if (const int written = write(first_, packet, first_packets_ == 0); written < 0) {
      fail("first-write", written);
      break;
    }
    ++first_packets_;
    av_packet_unref(packet);
  }
  av_packet_unref(packet);
  // End of file is the normal way out. Any other status is a read failure, unless an earlier error
  // already explains the exit.
  if (error_ == 0 && status != AVERROR_EOF) fail("first-read", status);
  // With source timing the second segment starts at the source's own distance
  // from the first segment's first picture, whatever the first segment's end.
  if (first_span_us_)
    first_end_ = av_rescale_q(*first_span_us_, kMicroseconds, output_base_) +
                 (first_min_pts_ == kUnset ? 0 : first_min_pts_);
  return error_ == 0;
}

// Bases and offsets from the second segment's first packet, then its
// timestamps moved onto the output timeline.
void SegmentJoin::place_second_packet(AVPacket* packet) {
  // Offsets are fixed once, on the first packet, so the whole segment moves as one and its inner
  // spacing is kept.
  if (second_packets_ == 0) {
    second_pts_base_ = packet->pts != kUnset ? packet->pts : packet->dts;
    second_dts_base_ = packet->dts != kUnset ? packet->dts : packet->pts;
    const std::int64_t step = std::max<std::int64_t>(packet->duration, 1);
    const std::int64_t x = scan_min_pts_ != kUnset ? scan_min_pts_
                           : scan_min_dts_ != kUnset ? scan_min_dts_
                                                     : second_pts_base_;
    // Decode time the first packet has or would have had. Without a dts it is put one step before
    // the lowest one found, or else before the earliest picture by the composition lead.
    const std::int64_t y = packet->dts != kUnset       ? packet->dts
                           : scan_min_dts_ != kUnset ? scan_min_dts_ - step
                                                     : x - composition_lead_;
    // Decode time the first packet should land on, one step after the first segment's last: 1960
    // with a step of 40 gives 2000. HEVC does not use the offset made from it.
    const std::int64_t t = hevc_ || last_dts_ == kUnset ? 0 : last_dts_ + step;
    presentation_offset_ = first_end_ - x;
    decode_offset_ = t - y;
  }
  if (packet->pts != kUnset) packet->pts += presentation_offset_;
  if (packet->dts != kUnset) {
    // HEVC moves both times by the same offset, so the lead of decoding over showing survives
    // until the reordering clock takes over.
    packet->dts += hevc_ ? presentation_offset_ : decode_offset_;
  } else if (!hevc_) {
    // A missing decode time is made to follow the last one, so the step below finds it already
    // advancing and only fills in a missing pts.
    packet->dts = last_dts_ == kUnset ? 0 : last_dts_ + std::max<std::int64_t>(packet->duration, 1);
  }
  if (!hevc_) step_decode_timestamp(packet);
}

bool SegmentJoin::copy_second() {
  // Added whichever segment the header describes: at the join a decoder has been working with the
  // first segment's sets and has to be given the second's.
  const std::vector<std::uint8_t> prefix =
      hevc_ ? std::vector<std::uint8_t>{} : codec_parameter_set_prefix(second_.stream->codecpar);
  AVPacket* packet = packet_.get();
  int status = 0;
  while ((status = read_video_packet(second_, packet)) == 0) {
    if (second_packets_ == 0 && !prefix.empty()) {
      if (prepend_packet_bytes(packet, prefix)) {
        injected_bytes_ += prefix.size();
      } else {
        fail("second-prefix", AVERROR(ENOMEM));
      }
    }
    av_packet_rescale_ts(packet, second_.stream->time_base, output_base_);
    // Has to come after the rescale, since the offsets are in the output's time base, and before
    // the count goes up, since a count of zero selects the set-up of those offsets.
    place_second_packet(packet);
    packet->pos = -1;
    packet->stream_index = output_stream_->index;
    if (error_ != 0) break;
    if (const int written = write(second_, packet, second_packets_ == 0); written < 0) {
      fail("second-write", written);
      break;
    }
    ++second_packets_;
    av_packet_unref(packet);
  }
  av_packet_unref(packet);
  if (error_ == 0 && status != AVERROR_EOF) fail("second-read", status);
  return error_ == 0;
}

int SegmentJoin::write(Segment& segment, AVPacket* packet, bool first_packet) {
  if (hevc_) return write_hevc(segment, packet, first_packet);
  // Matroska stores presentation times only; the muxer derives what it checks.
  packet->dts = kUnset;
  // There is a single stream, so nothing has to be interleaved and packets are written in the
  // order read. This call leaves the packet with the caller, whose loop releases it.
  return av_write_frame(muxed_.context(), packet);
}

int SegmentJoin::write_hevc(Segment& segment, AVPacket* packet, bool first_packet) {
  // Preparation may add parameter sets to the packet, so the size is noted first and growth is
  // counted as injected bytes. Shrinking is not counted, as the unsigned difference would wrap.
  const int size = packet->size;
  bool changed = false;
  if (const int status = bitstream::prepare_hevc_matroska_packet(
          *packet, *segment.stream->codecpar, *output_stream_->codecpar, segment.hevc_state, first_packet, changed);
      status != 0)
    return status;
  if (packet->size > size) injected_bytes_ += static_cast<std::uint64_t>(packet->size - size);
  const std::int64_t duration = ffmpeg::default_frame_duration(segment.format.get(), segment.stream, output_base_);
  // The clock may hold packets back, so a push that succeeds does not mean the packet is in the
  // file yet; finish() writes those still queued.
  return hevc_clock_.push(packet, duration,
                          [&](AVPacket* queued) { return av_interleaved_write_frame(muxed_.context(), queued); });
}

// The queue has to be drained before the trailer closes the file, and the trailer written before
// the file is published. Codecs other than HEVC never fill the queue.
bool SegmentJoin::finish() {
  while (!hevc_clock_.empty()) {
    const int status =
        hevc_clock_.write_front([&](AVPacket* queued) { return av_interleaved_write_frame(muxed_.context(), queued); });
    if (status < 0) return fail("hevc-decode-clock-flush", status);
  }
  if (const int status = av_write_trailer(muxed_.context()); status < 0) return fail("trailer", status);
  // No phase is recorded here; run() checks the segments itself and reports the change.
  if (!segments_unchanged()) return false;
  // The file is finished only once it stands complete at the output path.
  if (const int status = muxed_.publish(ffmpeg::MuxedOutput::Publish::replace); status < 0)
    return fail("trailer", status);
  return true;
}

// Keeps the first failure only, since later ones tend to follow from it. A code that is not
// negative is replaced, so that error_ is nonzero after any failure. The false returned lets
// callers end with "return fail(...)".
bool SegmentJoin::fail(const char* phase, int code) {
  if (error_ == 0) {
    phase_ = phase;
    error_ = code < 0 ? code : AVERROR_UNKNOWN;
  }
  return false;
}

std::string SegmentJoin::failure_report() const {
  std::string text = "{\"error\":\"segment join failed\",\"phase\":";
  text += core::json_quote(phase_ != nullptr ? phase_ : "");
  text += ",\"ffmpeg_error\":";
  text += core::json_quote(ffmpeg::error_text(error_));
  text += ",\"first_packets\":";
  core::append_json_unsigned(text, first_packets_);
  text += ",\"second_packets\":";
  core::append_json_unsigned(text, second_packets_);
  text += ",\"first_end\":";
  core::append_json_integer(text, first_end_);
  // If the join failed before the second segment's first packet, these two bases still hold the
  // unset value and are printed as that large negative number.
  text += ",\"second_pts_base\":";
  core::append_json_integer(text, second_pts_base_);
  text += ",\"second_dts_base\":";
  core::append_json_integer(text, second_dts_base_);
  text += "}";
  return text;
}

// Ranges are half-open and count one packet as one frame: a first frame of 100 and 48 packets
// copied give an end frame of 148. "Copied" stands for the first segment and "replacement" for the
// second.
std::string SegmentJoin::success_report() const {
  const auto number = [](std::string& text, const char* key, std::uint64_t value) {
    core::append_unsigned_member(text, key, value);
  };
  std::string text = "{\"schema\":\"join-report-v1\"";
  number(text, "copied_packets", first_packets_);
  number(text, "replacement_packets", second_packets_);
  number(text, "output_packets", first_packets_ + second_packets_);
  number(text, "copied_source_first_frame", first_frame_);
  number(text, "copied_source_end_frame", first_frame_ + first_packets_);
  number(text, "replacement_source_first_frame", second_frame_);
  number(text, "replacement_source_end_frame", second_frame_ + second_packets_);
  number(text, "output_copied_first_frame", 0);
  number(text, "output_copied_end_frame", first_packets_);
  number(text, "output_replacement_first_frame", first_packets_);
  number(text, "output_replacement_end_frame", first_packets_ + second_packets_);
  text += ",\"codec_parameters\":";
  text += parameters_from_first_ ? "\"first\"" : "\"second\"";
  number(text, "injected_parameter_bytes", injected_bytes_);
  text += ",\"second_composition_lead\":";
  core::append_json_integer(text, composition_lead_);
  // The join does not decode its output, so the report leaves the verdict on it open.
  text += ",\"validation\":\"pending-output-audit\"}";
  return text;
}

}  // namespace

// The opener given here serves the two segments only; the timing source is opened as a local file
// whatever the opener does.
core::StepOutcome join_mkv_video_segments_outcome_with(const std::string& first, const std::string& second,
                                                       const std::string& output, std::uint64_t first_source_frame,
                                                       std::uint64_t second_source_frame, bool parameters_from_first,
                                                       const std::string& timing_source, const SegmentOpener& open,
                                                       ffmpeg::WrittenFile kind) {
  SegmentJoin join(first, second, output, first_source_frame, second_source_frame, parameters_from_first,
                   timing_source, open, kind);
  return join.run();
}

std::string join_mkv_video_segments_with(const std::string& first, const std::string& second,
                                         const std::string& output, std::uint64_t first_source_frame,
                                         std::uint64_t second_source_frame, bool parameters_from_first,
                                         const std::string& timing_source, const SegmentOpener& open) {
  return core::to_json(join_mkv_video_segments_outcome_with(first, second, output, first_source_frame,
                                                            second_source_frame, parameters_from_first,
                                                            timing_source, open));
}

core::StepOutcome join_mkv_video_segments_outcome(const std::string& first, const std::string& second,
                                                  const std::string& output, std::uint64_t first_source_frame,
                                                  std::uint64_t second_source_frame, bool parameters_from_first,
                                                  const std::string& timing_source, ffmpeg::WrittenFile kind) {
  // The join keeps a reference to this opener, which stays valid because the call below returns
  // only after the join is over.
  const SegmentOpener open = [](ffmpeg::FormatInputHandle& input, const std::string& path) {
    return ffmpeg::open_local_input(input, path);
  };
  return join_mkv_video_segments_outcome_with(first, second, output, first_source_frame, second_source_frame,
                                              parameters_from_first, timing_source, open, kind);
}

// Gives the outcome as JSON text, so a caller learns of a failed join from the text returned.
std::string join_mkv_video_segments(const std::string& first, const std::string& second, const std::string& output,
                                    std::uint64_t first_source_frame, std::uint64_t second_source_frame,
                                    bool parameters_from_first, const std::string& timing_source) {
  return core::to_json(join_mkv_video_segments_outcome(first, second, output, first_source_frame,
                                                       second_source_frame, parameters_from_first, timing_source));
}

}  // namespace veltrane::media::boundary
