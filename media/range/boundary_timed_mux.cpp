/*
 * Builds a Matroska file in which a separately rendered video replaces the source's one delivered
 * video stream, while audio, subtitles and other selected streams are copied from the source. The
 * public functions gather their arguments into a call and pass it to a shared checker, which runs
 * a single-use mux object. That object reads the source window twice: a first pass settles the
 * timeline base, ADTS configurations and audio padding, which the header needs, and a second pass
 * merges packets with the rendered video by decode time. Stream indexes found in one open of a
 * file are reused against later opens of it, so the setup steps depend on their order.
 */
#include <algorithm>
#include <limits>
#include <optional>

#include "core/json_text.h"
#include "core/paths.h"
#include "media/range/boundary_timed_range.h"
#include "media/copy/export_navigation.h"
#include "media/copy/packet_copy.h"
#include "media/copy/range_stream_selection.h"
#include "media/range/window_output.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/ffmpeg/continuous_audio_read.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/reordered_video_decode_clock.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/payload/audio_run.h"
#include "media/foundation/payload/aac_adts.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/payload/pcm_matroska.h"
#include "platform/files.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::range {
namespace {

// The common unit for times from different files; packets themselves stay in the time base of the
// stream that holds them.
constexpr AVRational kMicroseconds{1, 1000000};

core::StepOutcome error_object(std::string_view message) { return core::error_step(message); }


// The packet being handed to the output when a write failed, or the "no
// packet" form of every other failure of the merge.
struct WriteFailure {
  // Failures without a packet fill in only this field, as in WriteFailure{status}, and the
  // defaults below then mark the absent packet.
  int code = 0;
  int stream = -1;
  bool boundary = false;
  std::int64_t pts = AV_NOPTS_VALUE;
  std::int64_t dts = AV_NOPTS_VALUE;
};

// Also reports read, trailer, close and publish failures under the same message. A stream of -1
// tells that no packet was involved; packet_kind then reads "source" merely because boundary is
// false.
core::StepOutcome write_failure(const WriteFailure& failure) {
  std::string text = "{\"error\":\"boundary mux packet write failed: ";
  core::append_json_escaped(text, ffmpeg::error_text(failure.code));
  text += "\",\"stream\":";
  core::append_json_integer(text, failure.stream);
  text += failure.boundary ? ",\"packet_kind\":\"boundary-video\"" : ",\"packet_kind\":\"source\"";
  text += ",\"pts\":";
  core::append_json_integer(text, failure.pts);
  text += ",\"dts\":";
  core::append_json_integer(text, failure.dts);
  text += "}";
  return core::failed_step("packet-write", "boundary mux packet write failed", failure.code, std::move(text));
}

// One input of the merge: at most one packet waits to be written.
struct MergeInput {
  // Allocated once in run() and reused for each packet. The preparation steps borrow it for their
  // own reads and must leave it unreferenced for the merge.
  ffmpeg::PacketHandle pending;
  // Set only when the packet is fully prepared: output stream index, output time base, shifted
  // times. The handle being non-null says nothing about this.
  bool has_pending = false;
  // Set at end of file, or for the source as soon as the range tracker is done; the merge then
  // stops asking this input for packets.
  bool exhausted = false;
};

// Serves one mux: counters, clock and pending packets are not reset between runs. It keeps
// references to the call, the output and the read callback, so all three must outlive it.
class BoundaryTimedMux {
 public:
  BoundaryTimedMux(const copy::BoundaryTimedCall& call, ffmpeg::MuxedOutput& muxed, RenderedVideoRecord* fed,
                   const RenderedPacketReader& read)
      : call_(call), reporter_(call.progress), muxed_(muxed), fed_(fed), read_(read) {}

  // The order matters: the selection needs an open source, the range needs to be known before
  // seeking, and the timeline must be settled before the header is written. The source is opened
  // again after determine_range has worked on it, so that the first pass starts from a new input
  // and its own seek.
  core::StepOutcome run() {
    from_source_.pending.reset(av_packet_alloc());
    from_boundary_.pending.reset(av_packet_alloc());
    if (!from_source_.pending || !from_boundary_.pending || !copy::open_source(call_.source, source_)) {
      return error_object("boundary mux source open failed");
    }
    selection_.emplace(source_.get(), call_.streams);
    if (!selection_->valid) return error_object("invalid selected range stream");
    if (!copy::determine_range(call_.source, source_.get(), call_.first_frame, call_.end_frame, range_, false, false) ||
        !copy::open_source(call_.source, source_) || !copy::open_source(call_.boundary_video, boundary_)) {
      return error_object("boundary mux range or input invalid");
    }
    // Set after determine_range has filled range_, so that the audio trimming in window_packet
    // sees the caller's choice.
    range_.audio_end = call_.audio_end;
    copy::seek_to_range_start(source_.get(), range_);
    source_reader_.emplace(source_.get());
    boundary_video_ = ffmpeg::nth_stream_of_type(boundary_.get(), AVMEDIA_TYPE_VIDEO, 0);
    // The rendered file stands in for exactly one stream, so neither zero nor two delivered source
    // videos can be served.
    if (delivered_source_videos() != 1 || boundary_video_ < 0) {
      return error_object("boundary mux requires one source video stream");
    }
    // Must come before start_record and set_up_output, which both use the start time found here. A
    // boundary video without any pts still passes, with the start left unknown.
    if (!find_boundary_start()) return error_object("boundary mux reopen failed");
    if (fed_ != nullptr) start_record();
    // The setup steps return an engaged optional for failure and an empty one for success, so a
    // true condition means stop.
    if (auto failed = prepare_timeline()) return std::move(*failed);
    if (auto failed = set_up_output()) return std::move(*failed);
    if (const std::optional<WriteFailure> failure = merge(); failure) return write_failure(*failure);
    return core::finished_step(true, report());
  }

 private:
  // Also answers false for a negative index and for one beyond the selection's table, so callers
  // may test an index before using it on anything else.
  bool delivered(int stream) const {
    return stream >= 0 && static_cast<std::size_t>(stream) < selection_->output_index.size() &&
           selection_->output_index[static_cast<std::size_t>(stream)] >= 0;
  }

  std::size_t delivered_source_videos() const {
    std::size_t count = 0;
    for (unsigned i = 0; i < source_->nb_streams; ++i) {
      const AVStream* stream = source_->streams[i];
      // FFmpeg presents cover images as video streams, so without the attached-picture test a
      // source with a cover would count as having two videos.
      if (delivered(static_cast<int>(i)) && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          !ffmpeg::is_attached_picture(stream)) {
        ++count;
      }
    }
    return count;
  }

  // Source packets that take their own place on the output timeline, PCM cut
  // to the window's own samples.
  bool window_packet(AVPacket& packet, std::uint64_t& video_packets, std::vector<std::int64_t>& memory) {
    bool split = false;
    const int s = packet.stream_index;
    // The index test must stay first: the lines below use s to reach into the stream array.
    if (!delivered(s) || ffmpeg::is_attached_picture(source_->streams[s])) return false;
    // This call is given the running packet count and the per-stream memory, so each packet must
    // pass here once, in read order, and each pass over the source needs its own pair.
    if (!copy::selected_packet(packet, source_.get(), range_, video_packets, memory, split)) return false;
    if (payload::matroska_drops_packet(&packet, source_->streams[s]->codecpar)) return false;
    // The primary video is refused only now, after selected_packet has seen it, because the
    // rendered file supplies those pictures. The audio check comes last since it may cut the
    // packet's samples.
    return s != range_.video_stream && source_->streams[s]->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT &&
           copy::keep_audio_within_window(packet, source_->streams[s], range_);
  }

  // The pts of the first boundary video packet that has one, read through an
  // open of its own: a presentation time is the container's, which needs no
  // stream information (whose probe decodes pictures), and the merge's open
  // stays unread.
  bool find_boundary_start() {
    ffmpeg::FormatInputHandle probe;
    if (ffmpeg::open_local_input(probe, call_.boundary_video) < 0) return false;
    const int video = ffmpeg::nth_stream_of_type(probe.get(), AVMEDIA_TYPE_VIDEO, 0);
    // Both opens must agree on the video stream; otherwise the start time would belong to another
    // stream than the one the merge copies.
    if (video != boundary_video_) return false;
    AVPacket* packet = from_boundary_.pending.get();
    // End of file and a read error both end the loop and leave the start unknown. Unreferencing
    // after every read hands the borrowed packet back empty.
    while (boundary_start_us_ == AV_NOPTS_VALUE && av_read_frame(probe.get(), packet) >= 0) {
      // Takes the first timestamp in file order, not the smallest, so it relies on the rendered
      // file beginning with the picture it shows first.
      if (packet->stream_index == video && packet->pts != AV_NOPTS_VALUE) {
        boundary_start_us_ = av_rescale_q(packet->pts, probe->streams[video]->time_base, kMicroseconds);
      }
      av_packet_unref(packet);
    }
    return true;
  }

  // Starts from an empty record, so nothing the caller left in it mixes with this run.
  void start_record() {
    const AVStream* stream = boundary_->streams[boundary_video_];
    *fed_ = RenderedVideoRecord{};
    fed_->codec_id = stream->codecpar->codec_id;
    // The limit is inclusive: frames [100, 612) are 512 and keep every payload, while [100, 613)
    // keeps only the running audit, so memory stays bounded. The subtraction is unsigned and
    // expects end_frame not to be below first_frame.
    fed_->complete = call_.end_frame - call_.first_frame <= kCompletePayloadAuditFrames;
    fed_->time_base = stream->time_base;
    // Left empty when no pts was found, so that an unknown start differs from a start at 0.
    if (boundary_start_us_ != AV_NOPTS_VALUE) fed_->start_us = boundary_start_us_;
  }

  // The payload as the muxer takes it, its presentation time as read.
  void record(const AVPacket& packet) {
    if (fed_ == nullptr) return;
    const std::size_t size = static_cast<std::size_t>(std::max(0, packet.size));
    fed_->audit.add_bytes(packet.data, size);
    if (fed_->complete) fed_->payloads.emplace_back(packet.data, packet.data + size);
    // Collected before the packet is rescaled, so these values are in fed_->time_base and not in
    // the output's.
    if (fed_->codec_id == AV_CODEC_ID_HEVC) fed_->hevc_pts.push_back(packet.pts);
  }

  // First pass over the window: the timeline base, the first audio packets and
  // the ADTS configurations.
  std::optional<core::StepOutcome> prepare_timeline() {
    // The base starts at the window start and can only move earlier. With a window starting at
    // 5000000 and a first audio packet at 4990000 it becomes 4990000, and the window start lies at
    // 10000 on the output.
    timeline_base_us_ = range_.start_us;
    adts_.assign(source_->nb_streams, std::nullopt);
    std::vector<copy::PacketIdentity> first_audio(source_->nb_streams);
    copy::RangeEndTracker tracker(source_.get(), range_, *selection_);
    // Local to this pass; merge() starts the second pass with fresh values, as the selection would
    // otherwise continue from the end of the window.
    std::vector<std::int64_t> memory(source_->nb_streams, AV_NOPTS_VALUE);
    std::uint64_t video_packets = 0;
    AVPacket* packet = from_source_.pending.get();
    while (source_reader_->read(packet) >= 0) {
      copy::packet_progress(reporter_, "Preparing scene streams", *packet, source_.get(), range_.start_us,
                            range_.end_us, 0.0, 0.2);
      // The tracker sees every packet as read, before window_packet may trim it.
      tracker.observe(*packet);
      if (window_packet(*packet, video_packets, memory)) {
        const auto s = static_cast<std::size_t>(packet->stream_index);
        const AVStream* stream = source_->streams[s];
        const std::int64_t start = copy::packet_start_us(*packet, stream);
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
          if (!first_audio[s].valid) first_audio[s] = copy::identify_packet(packet);
          // A Matroska track carries one codec configuration for its whole length, so a change
          // inside the window cannot be represented. This pass also fills adts_, which
          // add_window_stream needs before the header.
          if (copy::is_adts_aac(stream->codecpar) && !same_adts_configuration(*packet, adts_[s])) {
            av_packet_unref(packet);
            return error_object("Selected AAC configuration is unsupported or changes inside the retained range");
          }
        }
        // Subtitles do not move the base, since clip_subtitle later pulls early cues up to the
        // window start. A cue that began three seconds before the window would otherwise delay
        // everything else by three seconds.
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE && start != AV_NOPTS_VALUE) {
          timeline_base_us_ = std::min(timeline_base_us_, start);
        }
      }
      av_packet_unref(packet);
      if (tracker.done()) break;
    }
    // Streams that had no audio packet in the window pass an identity that is still not valid.
    padding_ = copy::remaining_initial_audio_padding(call_.source, source_.get(), first_audio);
    return {};
  }

  std::optional<core::StepOutcome> set_up_output() {
    // The first pass consumed the source, so it is opened again for the merge.
    if (!copy::open_source(call_.source, source_) || muxed_.create(call_.output, "matroska") < 0) {
      return error_object("boundary mux output setup failed");
    }
    AVFormatContext* output = muxed_.context();
    // Times are already placed on the output timeline. Left at its default, the library may shift
    // them to avoid negative values and so undo that placement. It has to be set before the
    // header.
    output->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    copy::seek_to_range_start(source_.get(), range_);
    // The previous reader was built on the input just replaced, so it must be rebuilt before
    // anything reads again.
    source_reader_.emplace(source_.get());
    if (!copy_window_file_tags(output, source_.get(), range_.video_stream, call_.first_frame)) {
      return error_object("boundary mux output setup failed");
    }
    const AVStream* boundary_video = boundary_->streams[boundary_video_];
    // Indexed by source stream; -1 stays for streams that get no output track.
    output_index_.assign(source_->nb_streams, -1);
    for (unsigned i = 0; i < source_->nb_streams; ++i) {
      const AVStream* source = source_->streams[i];
      const AVMediaType type = source->codecpar->codec_type;
      // Only types outside these four are counted as skipped. A video, audio, subtitle or
      // attachment stream that the caller did not select is passed over below without being
      // counted.
      if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE &&
          type != AVMEDIA_TYPE_ATTACHMENT) {
        ++skipped_streams_;
        continue;
      }
      if (!delivered(static_cast<int>(i))) continue;
      const bool primary = static_cast<int>(i) == range_.video_stream;
      // For the primary stream only the codec parameters and time base come from the rendered
      // file; the setup still names the source stream. The padding list may be shorter than the
      // stream list, hence the bound test.
      WindowStreamSetup setup{source_.get(),
                              i,
                              primary ? boundary_video->codecpar : source->codecpar,
                              primary ? boundary_video->time_base : source->time_base,
                              adts_[i],
                              i < padding_.size() ? padding_[i] : 0,
                              range_.video_stream,
                              call_.end_frame - call_.first_frame,
                              "boundary mux stream setup failed",
                              AV_FIELD_UNKNOWN,
                              call_.first_frame};
      AVStream* created = nullptr;
      if (std::string failed = add_window_stream(output, setup, &created); !failed.empty()) {
        return error_object(failed);
      }
      output_index_[i] = created->index;
      if (primary) {
        video_output_ = created->index;
        // An unset rate of {0, 1} fails this test, and the track keeps what add_window_stream gave
        // it.
        if (call_.converted_rate.num > 0 && call_.converted_rate.den > 0) {
          deliver_converted_frame_rate(created, call_.converted_rate);
        }
      }
    }
    // Chapters are placed relative to timeline_base_us_, which therefore must be final by now.
    if (!copy_window_chapters(output, source_.get(), range_, timeline_base_us_, chapters_)) {
      return error_object("boundary mux chapter allocation failed");
    }
    if (muxed_.open_file() < 0 || avformat_write_header(output, nullptr) < 0) {
      return error_object("boundary mux header failed");
    }
    // Read only after the header is written, because avformat_write_header may replace a stream's
    // time base; ticks computed earlier could be in the wrong unit.
    const AVStream* video = output->streams[video_output_];
    const AVCodecID codec = video->codecpar->codec_id;
    // Packets of these two codecs pass through clock_ on their way out; other codecs are written
    // with the decode times they have.
    clocked_ = codec == AV_CODEC_ID_HEVC || codec == AV_CODEC_ID_MPEG2VIDEO;
    // Moves the rendered video's first timestamp onto the window start. With a window start of
    // 5000000, a base of 4990000 and a boundary start of 80000, the shift is 10000 - 80000 =
    // -70000 microseconds. An unknown start counts as 0.
    boundary_shift_us_ =
        (range_.start_us - timeline_base_us_) - (boundary_start_us_ == AV_NOPTS_VALUE ? 0 : boundary_start_us_);
    // Rounded once and added alike to every packet, so the shift does not change the distances
    // between pictures. In a 1/1000 time base the example gives -70 ticks.
    boundary_shift_ticks_ = av_rescale_q(boundary_shift_us_, kMicroseconds, video->time_base);
    clock_duration_ =
        ffmpeg::default_frame_duration(boundary_.get(), boundary_->streams[boundary_video_], video->time_base);
    return {};
  }

  // Keeps at most one prepared packet per input and writes the earlier one until both inputs are
  // exhausted. An empty result means success, including the trailer and the close.
  std::optional<WriteFailure> merge() {
    // New tracker and memory for the second pass, matching the source that set_up_output reopened
    // and sought.
    source_tracker_.emplace(source_.get(), range_, *selection_);
    source_memory_.assign(source_->nb_streams, AV_NOPTS_VALUE);
    for (;;) {
      // Both inputs are refilled before the comparison, since choosing while one side is merely
      // unread could write packets out of order.
      if (!from_boundary_.exhausted && !from_boundary_.has_pending) {
        if (const int status = next_boundary_packet(); status < 0) return WriteFailure{status};
      }
      if (!from_source_.exhausted && !from_source_.has_pending) {
        if (const int status = next_source_packet(); status < 0) return WriteFailure{status};
      }
      MergeInput* chosen = nullptr;
      if (from_boundary_.has_pending && from_source_.has_pending) {
        // On equal times the boundary packet goes first, because the comparison is strict.
        chosen = interleaving_us(*from_source_.pending) < interleaving_us(*from_boundary_.pending) ? &from_source_
                                                                                                  : &from_boundary_;
      } else if (from_boundary_.has_pending) {
        chosen = &from_boundary_;
      } else if (from_source_.has_pending) {
        chosen = &from_source_;
      } else {
        break;
      }
      // Cleared before the write so that the next round refills this input.
      chosen->has_pending = false;
      const std::optional<WriteFailure> failure = write(*chosen->pending, chosen == &from_boundary_);
      // Runs on failure too; the details to report were copied out before the write.
      av_packet_unref(chosen->pending.get());
      if (failure) return failure;
    }
    AVFormatContext* output = muxed_.context();
    // The clock can still hold packets when the inputs end. They must go out before the trailer,
    // or the last pictures would be missing.
    while (!clock_.empty()) {
      const int status = clock_.write_front([&](AVPacket* queued) { return av_interleaved_write_frame(output, queued); });
      if (status < 0) return WriteFailure{status};
    }
    if (const int status = av_write_trailer(output); status < 0) return WriteFailure{status};
    // A failed close counts as a failed mux, since buffered data may reach the disk only then.
    if (const int status = muxed_.close_file(); status < 0) return WriteFailure{status};
    return std::nullopt;
  }

  // dts, else pts, of a prepared packet in microseconds; packets without
  // either go last.
  std::int64_t interleaving_us(const AVPacket& packet) const {
    // Prepared packets already carry output indexes and output ticks, so the time base comes from
    // the output stream. MPEG-2 packets still have their dts here; write() clears it only after
    // the order is decided.
    const std::int64_t time = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    if (time == AV_NOPTS_VALUE) return std::numeric_limits<std::int64_t>::max();
    return av_rescale_q(time, muxed_.context()->streams[packet.stream_index]->time_base, kMicroseconds);
  }

  // Returns 0 both with a packet ready and at end of file; has_pending and exhausted tell the two
  // apart. A read error is returned and ends the merge.
  int next_boundary_packet() {
    AVPacket* packet = from_boundary_.pending.get();
    const AVStream* stream = boundary_->streams[boundary_video_];
    AVStream* target = muxed_.context()->streams[video_output_];
    for (;;) {
      const int read = av_read_frame(boundary_.get(), packet);
      if (read == AVERROR_EOF) {
        from_boundary_.exhausted = true;
        return 0;
      }
      if (read < 0) return read;
      if (packet->stream_index == boundary_video_) break;
      av_packet_unref(packet);
    }
    // Must stay ahead of the HEVC preparation, which may rewrite the payload, since the callback
    // is promised the packet as read.
    if (read_) read_(*stream, *packet);
    bool changed = false;
    // The same buffer is passed for every packet and the flag marks the first one, so packets have
    // to pass here in file order.
    if (const int status = bitstream::prepare_hevc_matroska_packet(*packet, *stream->codecpar, *target->codecpar,
                                                                   boundary_hevc_, !boundary_handed_, changed);
        status != 0) {
      return status;
    }
    boundary_handed_ = true;
    // Taken after the payload rewrite and before the rescale: the record needs the bytes the muxer
    // gets, but the timestamps of the rendered file.
    record(*packet);
    // HEVC pictures can be shown in another order than they are decoded, so a missing pts cannot
    // be replaced by the dts as it is below for other codecs.
    if (target->codecpar->codec_id == AV_CODEC_ID_HEVC && packet->pts == AV_NOPTS_VALUE) return AVERROR_INVALIDDATA;
    av_packet_rescale_ts(packet, stream->time_base, target->time_base);
    // The shift is in output ticks and so follows the rescale. AV_NOPTS_VALUE is a marker, not a
    // time, and must not be shifted.
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += boundary_shift_ticks_;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts += boundary_shift_ticks_;
    if (packet->pts == AV_NOPTS_VALUE) packet->pts = packet->dts;
    // The byte position refers to the rendered file and means nothing in the output, so it is
    // marked unknown.
    packet->pos = -1;
    packet->stream_index = video_output_;
    from_boundary_.has_pending = true;
    return 0;
  }

  // Reads on until a packet belongs to the window, then converts it for the output. As with the
  // boundary input, 0 means either a pending packet or exhaustion.
  int next_source_packet() {
    AVPacket* packet = from_source_.pending.get();
    for (;;) {
      const int read = source_reader_->read(packet);
      if (read == AVERROR_EOF) {
        from_source_.exhausted = true;
        return 0;
      }
      if (read < 0) return read;
      source_tracker_->observe(*packet);
      if (ffmpeg::is_attached_picture(source_->streams[packet->stream_index])) {
        av_packet_unref(packet);
        continue;
      }
      if (window_packet(*packet, source_video_packets_, source_memory_)) break;
      av_packet_unref(packet);
      // Asked only after a refused packet, so a packet that was kept is delivered before the
      // source is declared finished.
      if (source_tracker_->done()) {
        from_source_.exhausted = true;
        return 0;
      }
    }
    const auto s = static_cast<std::size_t>(packet->stream_index);
    const AVStream* stream = source_->streams[s];
    // Payloads are changed to the form stored in Matroska while the packet still has its source
    // time base; a payload that cannot be converted ends the mux.
    if (!payload::strip_adts_packet(packet, stream->codecpar) ||
        !payload::normalize_pcm_packet_for_matroska(packet, stream->codecpar) ||
        !payload::normalize_subtitle_packet_for_matroska(packet, stream->codecpar)) {
      return AVERROR_INVALIDDATA;
    }
    // Clipping compares with range_, which is in source time, so it has to precede the shift onto
    // the output timeline.
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) clip_subtitle(*packet, stream, source_memory_[s]);
    const AVStream* target = muxed_.context()->streams[output_index_[s]];
    // The sample count is worked out with the source time base and therefore before shift_packet
    // converts the times.
    if (!muxed_.hand_over_played_samples(
            *packet, *stream->codecpar, payload::recorded_played_samples(*packet, *stream->codecpar, stream->time_base))) {
      return AVERROR(ENOMEM);
    }
    copy::shift_packet(*packet, stream->time_base, target->time_base, timeline_base_us_);
    // Applies the window end once more, now in output ticks and relative to the base: a range end
    // of 15000000 with a base of 4990000 gives 10010000.
    if (copy::is_text_subtitle(stream->codecpar)) {
      copy::end_cue_by_window_end(*packet, target->time_base, range_.end_us - timeline_base_us_);
    }
    packet->stream_index = output_index_[s];
    from_source_.has_pending = true;
    return 0;
  }

  // A cue keeps to the window: it starts no earlier than the window and ends
  // by its end.
  void clip_subtitle(AVPacket& packet, const AVStream* stream, std::int64_t remembered_start) const {
    // A cue from 4.0 s to 6.5 s in a window from 5 s to 15 s becomes one at 5.0 s lasting 1.5 s. A
    // packet without its own time uses the start remembered for its stream and a nominal length of
    // one microsecond.
    const std::int64_t own_start = copy::packet_start_us(packet, stream);
    std::int64_t start = own_start != AV_NOPTS_VALUE ? own_start : remembered_start;
    std::int64_t end = own_start != AV_NOPTS_VALUE ? copy::packet_end_us(packet, stream) : start + 1;
    start = std::max(start, range_.start_us);
    end = std::min(end, range_.end_us);
    packet.pts = packet.dts = av_rescale_q(start, kMicroseconds, stream->time_base);
    // At least one tick, so that a cue cut or rounded to nothing still has a duration.
    packet.duration = std::max<std::int64_t>(1, av_rescale_q(end - start, kMicroseconds, stream->time_base));
  }

  std::optional<WriteFailure> write(AVPacket& packet, bool boundary) {
    AVFormatContext* output = muxed_.context();
    copy::packet_progress(reporter_, "Muxing retained scene", packet, output, range_.start_us - timeline_base_us_,
                          range_.end_us - timeline_base_us_, 0.2, 0.79);
    // Copied before the write, because av_interleaved_write_frame takes over the packet's
    // reference and leaves the packet blank.
    WriteFailure noted{0, packet.stream_index, boundary, packet.pts, packet.dts};
    int status = 0;
    if (boundary && clocked_) {
      // The rendered MPEG-2 decode times are dropped, so these packets enter the clock with only
      // their presentation times.
      if (output->streams[video_output_]->codecpar->codec_id == AV_CODEC_ID_MPEG2VIDEO) {
        packet.dts = AV_NOPTS_VALUE;
      }
      // The clock may write an earlier queued packet during this call, so a failure is reported
      // with the packet being pushed, which need not be the one refused.
      status = clock_.push(&packet, clock_duration_,
                           [&](AVPacket* queued) { return av_interleaved_write_frame(output, queued); });
    } else {
      payload::compensate_matroska_read_delay(packet, output->streams[packet.stream_index]);
      status = av_interleaved_write_frame(output, &packet);
    }
    if (status < 0) {
      noted.code = status;
      return noted;
    }
    ++(boundary ? video_packets_ : source_packets_);
    return std::nullopt;
  }

  // Built only after a successful merge. The base is a source time, while the shift is the amount
  // added to the rendered video's times.
  std::string report() const {
    std::string text = "{\"schema\":\"boundary-timed-mux-report-v1\",\"video_packets\":";
    core::append_json_unsigned(text, video_packets_);
    text += ",\"source_packets\":";
    core::append_json_unsigned(text, source_packets_);
    text += ",\"chapters\":";
    core::append_json_unsigned(text, chapters_);
    text += ",\"skipped_unsupported_streams\":";
    core::append_json_unsigned(text, skipped_streams_);
    text += ",\"timeline_base_us\":";
    core::append_json_integer(text, timeline_base_us_);
    text += ",\"boundary_timestamp_shift_us\":";
    core::append_json_integer(text, boundary_shift_us_);
    text += "}";
    return text;
  }

  const copy::BoundaryTimedCall& call_;
  copy::ExportProgressReporter reporter_;

  // Replaced on each reopen, so a stream pointer taken from it must not be kept across
  // open_source.
  ffmpeg::FormatInputHandle source_;
  // Reads source_ from where its range starts.
  std::optional<ffmpeg::ContinuousAudioReader> source_reader_;
  ffmpeg::FormatInputHandle boundary_;
  std::optional<copy::RangeStreamSelection> selection_;
  copy::TimedRange range_;
  int boundary_video_ = -1;
  std::int64_t boundary_start_us_ = AV_NOPTS_VALUE;
  std::int64_t timeline_base_us_ = 0;
  std::vector<std::optional<payload::AdtsConfig>> adts_;
  // Initial audio padding by source stream index, possibly shorter than the stream list.
  std::vector<std::int32_t> padding_;

  ffmpeg::MuxedOutput& muxed_;
  RenderedVideoRecord* fed_;
  // A reference to the caller's function; an empty one is allowed and is tested before each call.
  const RenderedPacketReader& read_;
  std::vector<int> output_index_;
  int video_output_ = -1;
  bool clocked_ = false;
  // The exact shift, kept for the report; packets get the rounded tick value below.
  std::int64_t boundary_shift_us_ = 0;
  std::int64_t boundary_shift_ticks_ = 0;
  std::int64_t clock_duration_ = 1;

  MergeInput from_source_;
  MergeInput from_boundary_;
  std::optional<copy::RangeEndTracker> source_tracker_;
  std::vector<std::int64_t> source_memory_;
  // The selection's own running count for the second pass; the report uses video_packets_ instead.
  std::uint64_t source_video_packets_ = 0;
  std::vector<std::uint8_t> boundary_hevc_;
  bool boundary_handed_ = false;
  // Queues packets between write() and the output, and has to be emptied before the trailer.
  ffmpeg::ReorderedVideoDecodeClock clock_;

  std::uint64_t video_packets_ = 0;
  std::uint64_t source_packets_ = 0;
  std::uint64_t chapters_ = 0;
  std::uint64_t skipped_streams_ = 0;
};

}  // namespace

namespace {

// The checks both entry points share, then the mux into `muxed`; `publish`
// moves the finished work file over the output.
core::StepOutcome run_boundary_timed_mux(const copy::BoundaryTimedCall& call, ffmpeg::MuxedOutput& muxed,
                                         bool publish, RenderedVideoRecord* fed = nullptr,
                                         const RenderedPacketReader& read = {}) {
  // The checks run before the mux creates its output, so a refused call starts no work file.
  if (!platform::is_replaceable_destination(call.output)) return error_object("output is not a regular file");
  if (const auto message = copy::validate_export_navigation(
          call.source, copy::NavigationExportSelection::delivered_video, call.streams)) {
    return core::failed_step("navigation-frame-map", *message, 0,
                             "{\"error\":" + core::json_quote(*message) + ",\"phase\":\"navigation-frame-map\"}");
  }
  // Writing over an input would destroy data still being read. The source and the boundary video
  // are not compared with each other.
  if (core::same_file_path(call.source, call.output) || core::same_file_path(call.boundary_video, call.output)) {
    return error_object("source, boundary, and output paths must differ");
  }
  BoundaryTimedMux mux(call, muxed, fed, read);
  core::StepOutcome report = mux.run();
  // On failure nothing is moved. Without publish the finished work file stays in `muxed`, whose
  // owner decides what becomes of it.
  if (!publish || report.failed()) return report;
  if (const int status = muxed.publish(ffmpeg::MuxedOutput::Publish::replace); status < 0) {
    return write_failure(WriteFailure{status});
  }
  return report;
}

}  // namespace

// Takes the default audio end and no converted rate, and turns the outcome into JSON text.
std::string mux_mkv_boundary_timed_range(const std::string& source, const std::string& boundary_video,
                                         const std::string& output, std::uint64_t first_frame, std::uint64_t end_frame,
                                         const copy::ExportProgress& progress,
                                         const std::vector<std::uint64_t>& streams) {
  return core::to_json(
      mux_mkv_boundary_timed_range_outcome(source, boundary_video, output, first_frame, end_frame, progress, streams));
}

core::StepOutcome mux_mkv_boundary_timed_range_outcome(const std::string& source, const std::string& boundary_video,
                                                       const std::string& output, std::uint64_t first_frame,
                                                       std::uint64_t end_frame, const copy::ExportProgress& progress,
                                                       const std::vector<std::uint64_t>& streams,
                                                       copy::WindowAudioEnd audio_end, AVRational converted_rate) {
  ffmpeg::MuxedOutput muxed;
  // The braces fill BoundaryTimedCall by position, so the values must keep that type's field
  // order. The temporary lives until the call returns, which is as long as the mux refers to it.
  return run_boundary_timed_mux(
      {source, boundary_video, output, first_frame, end_frame, progress, streams, audio_end, converted_rate}, muxed,
      true);
}

core::StepOutcome mux_mkv_boundary_timed_range_to_work(const std::string& source, const std::string& boundary_video,
                                                       const std::string& output, ffmpeg::MuxedOutput& muxed,
                                                       std::uint64_t first_frame, std::uint64_t end_frame,
                                                       const copy::ExportProgress& progress,
                                                       const std::vector<std::uint64_t>& streams,
                                                       copy::WindowAudioEnd audio_end, RenderedVideoRecord* fed,
                                                       const RenderedPacketReader& read) {
  // Passes false for publish, so the caller's `muxed` holds the result. No converted rate is given
  // here, which leaves that field at its default.
  return run_boundary_timed_mux(
      {source, boundary_video, output, first_frame, end_frame, progress, streams, audio_end}, muxed, false, fed,
      read);
}

}  // namespace veltrane::media::range
