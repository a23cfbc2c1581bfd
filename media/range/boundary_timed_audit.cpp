/*
 * Checks a finished range output against the source and the rendered boundary video it was muxed
 * from, and reports the verdict as JSON. Expected payloads come from two places: the primary video
 * from the rendered file or from the mux's record of it, the other delivered streams from the
 * source window. Up to three reads run at once, each filling its own slots: rendered_pass the
 * primary video, source_pass the other streams, output_pass the actual side. The slots are sized
 * before any thread starts, and report() compares them after all reads have been joined.
 */
#include <algorithm>
#include <cstring>
#include <future>
#include <optional>

#include "core/json_text.h"
#include "media/range/boundary_timed_range.h"
#include "media/copy/audit_passes.h"
#include "media/copy/copy_audit.h"
#include "media/copy/range_stream_selection.h"
#include "core/report_members.h"
#include "media/range/window_output.h"
#include "media/range/timed_range_copy.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/ffmpeg/continuous_audio_read.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/payload/aac_adts.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/index/fnv_hash.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::range {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// The first audio packet must come within this many packets of the start.
constexpr std::int64_t kInterleavePosition = 16;

using PayloadList = std::vector<std::vector<std::uint8_t>>;

core::StepOutcome error_object(std::string_view message) { return core::error_step(message); }

bool is_video(const AVStream* stream) { return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO; }


// One side of a stream's payloads: always the streaming form, and in the
// complete mode the payloads themselves.
struct StreamPayloads {
  // Packet count, byte total and running hash, which take the same memory however long the window
  // is.
  PayloadAudit audit;
  // Stays empty outside the complete mode, as it holds a copy of each payload and grows with the
  // window.
  PayloadList list;

  void add(std::vector<std::uint8_t> payload, bool complete) {
    audit.add_bytes(payload.data(), payload.size());
    if (complete) list.push_back(std::move(payload));
  }
  // A negative size is taken as empty. The packet is still counted, so an empty packet missing on
  // one side shows up as a difference in the counts.
  void add(const std::uint8_t* data, int size, bool complete) {
    const auto* end = data + std::max(0, size);
    add(std::vector<std::uint8_t>(data, end), complete);
  }
};

// Timing state of one output stream, carried from packet to packet in file order.
struct OutputTally {
  std::int64_t previous_dts = AV_NOPTS_VALUE;
  // Set once the stream has had a decode time of zero or later. From then on a negative one no
  // longer passes as preroll.
  bool non_negative_dts = false;
  std::uint64_t timing_violations = 0;
};

// Totals over the output's streams. The counters for negative times and regressions are
// diagnostic, while timing_violations decides whether the audit passes.
struct OutputCounters {
  std::uint64_t timing_violations = 0;
  std::uint64_t negative_pts = 0;
  std::uint64_t negative_dts = 0;
  std::uint64_t preroll = 0;
  std::uint64_t dts_regressions = 0;
  std::int64_t first_video_pts = AV_NOPTS_VALUE;
  std::int64_t first_video_dts = AV_NOPTS_VALUE;
  bool first_video_seen = false;
};

// The timing checks of one output packet that is not an attached picture.
void check_output_packet(const AVPacket& packet, const AVStream* stream, bool matroska, OutputTally& tally,
                         std::vector<std::int64_t>& actual_hevc, OutputCounters& counters) {
  const bool has_dts = packet.dts != AV_NOPTS_VALUE;
  // Equal decode times are no regression: 40 then 40 is accepted, 40 then 39 is not.
  const bool regressing = has_dts && tally.previous_dts != AV_NOPTS_VALUE && packet.dts < tally.previous_dts;
  const bool negative = has_dts && packet.dts < 0;
  const bool negative_pts = packet.pts != AV_NOPTS_VALUE && packet.pts < 0;
  bool violation = false;
  if (is_video(stream)) {
    // Reordered video may start decoding before zero so that its first picture is shown on time.
    // With decode times -80, -40, 0, -40 the first two packets are preroll, and the last is a
    // violation because zero was already reached.
    const bool preroll = negative && !tally.non_negative_dts;
    if (regressing) ++counters.dts_regressions;
    if (preroll) ++counters.preroll;
    // The first video packet with a presentation time wins, in file order. Its decode time is
    // recorded as it stands and may be unset.
    if (!counters.first_video_seen && packet.pts != AV_NOPTS_VALUE) {
      counters.first_video_seen = true;
      counters.first_video_pts = packet.pts;
      counters.first_video_dts = packet.dts;
    }
    if (matroska && stream->codecpar->codec_id == AV_CODEC_ID_HEVC) {
      // Matroska stores no decode times: the demuxer's are guesses.
      actual_hevc.push_back(packet.pts);
      // Only presentation times can fail this case. A missing one is a violation too, but appears
      // in neither of the negative counters. A negative decode time is counted only beside such a
      // violation and never causes one.
      violation = packet.pts == AV_NOPTS_VALUE || packet.pts < 0;
      if (violation && negative_pts) ++counters.negative_pts;
      if (violation && negative && !preroll) ++counters.negative_dts;
    } else {
      if (negative_pts) ++counters.negative_pts;
      if (negative && !preroll) ++counters.negative_dts;
      // A regression in MPEG-2 video is counted in dts_regressions above but does not fail the
      // audit. For other codecs in this branch it does.
      violation = negative_pts || (negative && !preroll) ||
                  (regressing && stream->codecpar->codec_id != AV_CODEC_ID_MPEG2VIDEO);
    }
  } else {
    // Streams other than video get no preroll allowance: a negative time or a step backwards is a
    // violation from the first packet on.
    if (regressing) ++counters.dts_regressions;
    if (negative_pts) ++counters.negative_pts;
    if (negative) ++counters.negative_dts;
    violation = regressing || negative_pts || negative;
  }
  if (violation) {
    ++counters.timing_violations;
    ++tally.timing_violations;
  }
  // A packet without a decode time leaves the previous one standing, so 40, unset, 30 still counts
  // as a regression. After a regression the lower value becomes the reference: in 80, 40, 60 only
  // the 40 is counted.
  if (has_dts) {
    tally.previous_dts = packet.dts;
    if (packet.dts >= 0) tally.non_negative_dts = true;
  }
}

// Appends one JSON array of unsigned numbers, with `value` picking the number out of each item. It
// starts with a comma, so the object must already hold a member. An empty list gives [].
template <typename T, typename Value>
void append_list(std::string& text, const char* key, const std::vector<T>& items, Value value) {
  text += ",\"";
  text += key;
  text += "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ',';
    core::append_json_unsigned(text, value(items[i]));
  }
  text += ']';
}

// Serves one audit only: run() adds to counters and lists that are never reset. It keeps a
// reference to the call, which must therefore outlive it.
class BoundaryTimedAudit {
 public:
  BoundaryTimedAudit(const copy::BoundaryTimedCall& call, const RenderedVideoRecord* fed)
      : call_(call), reporter_(call.progress), fed_(fed) {}

  core::StepOutcome run() {
    packet_.reset(av_packet_alloc());
    if (!packet_ || !copy::open_source(call_.source, source_))
      return error_object("boundary validation source open failed");
    selection_.emplace(source_.get(), call_.streams);
    if (!selection_->valid) return error_object("invalid selected range stream");
    // The chain stops at the first step that fails. The source is opened again once the range is
    // known, so the seek and the audit's reads work on a newly opened container.
    if (!copy::determine_range(call_.source, source_.get(), call_.first_frame, call_.end_frame, range_, false, false) ||
        !copy::open_source(call_.source, source_) || !open_rendered_video() ||
        !copy::open_source(call_.output, output_)) {
      return error_object("boundary validation input open failed");
    }
    // Set after determine_range has filled in the range, and before the source pass uses it to
    // decide which audio packets belong to the window.
    range_.audio_end = call_.audio_end;
    copy::seek_to_range_start(source_.get(), range_);
    // Created after the seek, since it reads on from where the container then stands.
    source_reader_.emplace(source_.get());
    // Without a record the codec to expect is read from the rendered file. With one, boundary_
    // stays empty and must not be dereferenced.
    if (fed_ == nullptr) {
      boundary_video_ = ffmpeg::nth_stream_of_type(boundary_.get(), AVMEDIA_TYPE_VIDEO, 0);
      rendered_codec_ =
          boundary_video_ >= 0 ? boundary_->streams[boundary_video_]->codecpar->codec_id : AV_CODEC_ID_NONE;
    } else {
      rendered_codec_ = static_cast<AVCodecID>(fed_->codec_id);
    }
    // Short windows, up to and including the limit, keep whole payloads for comparison, while
    // longer ones compare running hashes. The length is the difference of the bounds: frames 100
    // to 350 make 250.
    complete_ = call_.end_frame - call_.first_frame <= kCompletePayloadAuditFrames;
    // Has to come before the sizing below, as it counts delivered_.
    compare_metadata();
    // The lists get their final outer size here, so no thread moves another's slots. Slots are
    // numbered by output stream. The two sides may differ in number, and the HEVC lists take the
    // larger: 3 delivered streams and 4 in the output give 3 expected, 4 actual and 4 HEVC slots
    // on both sides.
    expected_.resize(delivered_);
    actual_.resize(output_->nb_streams);
    expected_hevc_.resize(std::max<std::size_t>(delivered_, output_->nb_streams));
    actual_hevc_.resize(expected_hevc_.size());
    add_attached_pictures();
    // The three reads share nothing but what each fills in alone: the
    // rendered video and the output are read beside the source, so the audit
    // costs its longest read rather than the sum of the three.
    std::future<std::optional<core::StepOutcome>> rendered;
    // With a record the primary video's slot is filled here, before any thread starts, and only
    // two reads remain.
    if (fed_ != nullptr) {
      if (auto failed = take_record()) return std::move(*failed);
    } else if (boundary_video_ >= 0) {
      rendered = std::async(std::launch::async, [this] { return rendered_pass(); });
    }
    std::future<void> output = std::async(std::launch::async, [this] { output_pass(); });
    source_pass();
    // The output read is joined before a failure of the rendered read is returned, so no pass is
    // still using the members. On an exception the futures' destructors wait as well, as those of
    // std::async do.
    output.get();
    if (rendered.valid()) {
      if (auto failed = rendered.get()) return std::move(*failed);
    }
    return report();
  }

 private:
  // The rendered video is read for its payloads and presentation times, which
  // are the container's: no stream information (whose probe decodes pictures);
  // with the mux's record it is not read at all.
  bool open_rendered_video() {
    return fed_ != nullptr || ffmpeg::open_local_input(boundary_, call_.boundary_video) >= 0;
  }

  // The primary video's expected payloads: what the mux handed the muxer of
  // the rendered video, its one reading of that file.
  std::optional<core::StepOutcome> take_record() {
    // The index is -1 when the range has no primary video or that stream is not delivered. The
    // rendered video then has no slot to be filed in.
    const std::int32_t o = range_.video_stream >= 0 ? output_index(static_cast<unsigned>(range_.video_stream)) : -1;
    // report() chooses the way of comparing from complete_ alone, so a record made in the other
    // mode is refused, under the same message as a missing stream.
    if (o < 0 || static_cast<unsigned>(o) >= output_->nb_streams || fed_->complete != complete_) {
      return error_object("boundary validation stream missing");
    }
    const AVStream* target = output_->streams[o];
    StreamPayloads& expected = expected_[static_cast<std::size_t>(o)];
    // The record's payloads are compared where they are, not copied.
    expected.audit = fed_->audit;
    // Tells report() to take this stream's payloads from the record, because its own list in
    // expected_ stays empty.
    recorded_video_ = static_cast<std::size_t>(o);
    if (fed_->start_us) boundary_start_us_ = *fed_->start_us;
    // Times are brought to the output's time base, where the comparison happens: 1001 in units of
    // 1/24000 becomes 42 in units of 1/1000. Unset times are kept as unset entries, so that later
    // ones keep their place in the list.
    for (const std::int64_t pts : fed_->hevc_pts) {
      expected_hevc_[static_cast<std::size_t>(o)].push_back(
          pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(pts, fed_->time_base, target->time_base));
    }
    return {};
  }

  // Maps a source stream to its output stream. The result is -1 for one that is not delivered, and
  // also for an index beyond the selection's table.
  std::int32_t output_index(unsigned source_stream) const {
    return source_stream < selection_->output_index.size() ? selection_->output_index[source_stream] : -1;
  }

  void compare_metadata() {
    for (unsigned i = 0; i < source_->nb_streams; ++i) {
      if (output_index(i) >= 0) ++delivered_;
    }
    // The counts are compared first because the loop below looks up output streams by delivered
    // index. A mismatch ends the check before any lookup. A rendered file without video also fails
    // here, though the audit still runs on to its report.
    metadata_match_ = (fed_ != nullptr || boundary_video_ >= 0) && output_->nb_streams == delivered_;
    for (unsigned i = 0; i < source_->nb_streams && metadata_match_; ++i) {
      const std::int32_t o = output_index(i);
      if (o < 0) continue;
      const AVStream* source = source_->streams[i];
      const AVStream* output = output_->streams[o];
      // The primary video was rendered, so its codec must be that of the rendered video. The
      // source has to agree only on the media type and may use another codec.
      if (static_cast<int>(i) == range_.video_stream) {
        metadata_match_ = output->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                          output->codecpar->codec_id == rendered_codec_ &&
                          source->codecpar->codec_type == output->codecpar->codec_type;
      } else if (ffmpeg::is_attached_picture(source)) {
        // Cover pictures are held only to being video and having the same codec, not to the full
        // parameter comparison used below.
        metadata_match_ = is_video(output) && output->codecpar->codec_id == source->codecpar->codec_id;
      } else {
        metadata_match_ = metadata_equal(source, output);
      }
    }
  }

  // Takes the pictures from the stream headers, because file_source_packet leaves out attached
  // pictures. The output side files them like other packets, so the expected side needs them too.
  void add_attached_pictures() {
    for (unsigned i = 0; i < source_->nb_streams; ++i) {
      const AVStream* stream = source_->streams[i];
      const std::int32_t o = output_index(i);
      if (o < 0 || !ffmpeg::is_attached_picture(stream)) continue;
      expected_[static_cast<std::size_t>(o)].add(stream->attached_pic.data, stream->attached_pic.size, complete_);
    }
  }

  // The primary video's expected payloads: the boundary video's packets.
  std::optional<core::StepOutcome> rendered_pass() {
    const AVStream* rendered = boundary_->streams[boundary_video_];
    std::vector<std::uint8_t> hevc_state;
    // packet_ is in use by source_pass on the calling thread at the same time, so this thread
    // needs its own.
    ffmpeg::PacketHandle own(av_packet_alloc());
    if (!own) return error_object("boundary validation source open failed");
    AVPacket* packet = own.get();
    for (;;) {
      // The code is kept for report(), which accepts nothing but end of file. A read error thus
      // ends the loop quietly here and fails the audit there.
      rendered_end_ = av_read_frame(boundary_.get(), packet);
      if (rendered_end_ < 0) break;
      if (packet->stream_index != boundary_video_) {
        av_packet_unref(packet);
        continue;
      }
      const std::int32_t o = range_.video_stream >= 0 ? output_index(static_cast<unsigned>(range_.video_stream)) : -1;
      if (o < 0 || static_cast<unsigned>(o) >= output_->nb_streams) {
        av_packet_unref(packet);
        return error_object("boundary validation stream missing");
      }
      // Taken from the first packet in file order that has a presentation time, which need not be
      // the earliest one shown. A time of 80 in units of 1/1000 is stored as 80000.
      if (boundary_start_us_ == AV_NOPTS_VALUE && packet->pts != AV_NOPTS_VALUE) {
        boundary_start_us_ = av_rescale_q(packet->pts, rendered->time_base, kMicroseconds);
      }
      const AVStream* target = output_->streams[o];
      StreamPayloads& expected = expected_[static_cast<std::size_t>(o)];
      bool changed = false;
      // Must run before expected.add: the payload is to be filed in its prepared form, and the
      // packet count is still 0 only for the first packet. That test relies on nothing else being
      // filed in the primary video's slot.
      if (bitstream::prepare_hevc_matroska_packet(*packet, *rendered->codecpar, *target->codecpar, hevc_state,
                                                  expected.audit.packets == 0, changed) != 0) {
        av_packet_unref(packet);
        return error_object("boundary HEVC payload audit failed");
      }
      if (rendered->codecpar->codec_id == AV_CODEC_ID_HEVC) {
        expected_hevc_[static_cast<std::size_t>(o)].push_back(
            packet->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                          : av_rescale_q(packet->pts, rendered->time_base, target->time_base));
      }
      expected.add(packet->data, packet->size, complete_);
      av_packet_unref(packet);
    }
    return {};
  }

  // Every other delivered stream's expected payloads, and the timeline base.
  void source_pass() {
    // Starts at the range's start and can only move earlier, as packets of other streams that
    // begin before it are filed.
    timeline_base_us_ = range_.start_us;
    copy::RangeEndTracker tracker(source_.get(), range_, *selection_);
    std::vector<std::int64_t> memory(source_->nb_streams, AV_NOPTS_VALUE);
    std::uint64_t video_packets = 0;
    AVPacket* packet = packet_.get();
    // The loop may end because the tracker is done, with source_end_ still holding the result of a
    // successful read. report() therefore does not insist on end of file for the source, as it
    // does for the other two reads.
    while (!tracker.done()) {
      source_end_ = source_reader_->read(packet);
      if (source_end_ < 0) break;
      // The source's window is the longest of the three reads: it alone reports.
      copy::packet_progress(reporter_, "Auditing source streams", *packet, source_.get(), range_.start_us,
                            range_.end_us, 0.0, 0.99);
      // The tracker sees each packet before filing, which returns early for many of them, such as
      // those of streams that are not delivered.
      tracker.observe(*packet);
      file_source_packet(*packet, video_packets, memory);
      av_packet_unref(packet);
    }
  }

  void file_source_packet(AVPacket& packet, std::uint64_t& video_packets, std::vector<std::int64_t>& memory) {
    const int s = packet.stream_index;
    if (s < 0 || static_cast<unsigned>(s) >= source_->nb_streams) return;
    const std::int32_t o = output_index(static_cast<unsigned>(s));
    const AVStream* stream = source_->streams[s];
    if (o < 0 || ffmpeg::is_attached_picture(stream)) return;
    bool split = false;
    // selected_packet comes first so that it also sees the primary video's packets, with the
    // running count and the per-stream times it is handed by reference. Those packets are rejected
    // right after, since their payloads come from the rendered video. The remaining tests leave
    // out what is not expected as packets in the output.
    if (!copy::selected_packet(packet, source_.get(), range_, video_packets, memory, split) ||
        s == range_.video_stream || stream->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT ||
        payload::matroska_drops_packet(&packet, stream->codecpar) ||
        !copy::keep_audio_within_window(packet, stream, range_)) {
      return;
    }
    // Audio often starts slightly before the first picture. With a range start of 10000000 and a
    // packet at 9990000, the base becomes 9990000. Subtitles and packets without a time do not
    // move it.
    const std::int64_t start = copy::packet_start_us(packet, stream);
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE && start != AV_NOPTS_VALUE) {
      timeline_base_us_ = std::min(timeline_base_us_, start);
    }
    // The parameters are compared with the ADTS header carried in the packet itself. The first
    // packet that does not parse or match clears metadata_match_ for good, and later ones are then
    // not parsed.
    if (copy::is_adts_aac(stream->codecpar) && metadata_match_) {
      const auto parsed = payload::parse_adts_packet(&packet);
      metadata_match_ = parsed && static_cast<unsigned>(o) < output_->nb_streams &&
                        parsed->first.matches(output_->streams[o]->codecpar);
    }
    // Filed in the normalized form, so that it can be compared with the bytes read back from the
    // output.
    expected_[static_cast<std::size_t>(o)].add(payload::matroska_normalized_payload(&packet, stream->codecpar),
                                               complete_);
  }

  void output_pass() {
    // A substring test, because FFmpeg's demuxer name is a list: "matroska,webm".
    const bool matroska = output_->iformat != nullptr && std::strstr(output_->iformat->name, "matroska") != nullptr;
    for (unsigned i = 0; i < output_->nb_streams; ++i) {
      if (output_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++audio_streams_;
    }
    tallies_.resize(output_->nb_streams);
    ffmpeg::PacketHandle own(av_packet_alloc());
    // This pass has no outcome to return, so the error code is left for report(), which counts it
    // as a timing violation.
    if (!own) {
      output_end_ = AVERROR(ENOMEM);
      return;
    }
    AVPacket* packet = own.get();
    // Counts packets of the whole file, including skipped ones, so the first audio position
    // measures how deep in the file the audio starts.
    for (std::int64_t position = 0;; ++position) {
      output_end_ = av_read_frame(output_.get(), packet);
      if (output_end_ < 0) break;
      const auto s = static_cast<std::size_t>(packet->stream_index);
      if (s >= actual_.size()) {  // a stream the demuxer found only while reading
        av_packet_unref(packet);
        continue;
      }
      const AVStream* stream = output_->streams[s];
      if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && first_audio_position_ < 0) {
        first_audio_position_ = position;
      }
      actual_[s].add(packet->data, packet->size, complete_);
      // An attached picture has its payload compared but no place on the timeline, so it is left
      // out of the timing checks.
      if (!ffmpeg::is_attached_picture(stream)) {
        check_output_packet(*packet, stream, matroska, tallies_[s], actual_hevc_[s], counters_);
      }
      av_packet_unref(packet);
    }
  }

  core::StepOutcome report() {
    // The mux moved the boundary video earlier by this much.
    const std::int64_t shift_us = (boundary_start_us_ == AV_NOPTS_VALUE ? 0 : boundary_start_us_) +
                                  (timeline_base_us_ - range_.start_us);
    // The shift is in microseconds. A rendered video starting at 80000, with a source packet 10000
    // before the range start, gives 80000 - 10000 = 70000: the earlier packet takes up part of the
    // move.
    const std::uint64_t hevc = copy::hevc_copy_pts_mismatches(expected_hevc_, actual_hevc_, output_.get(), shift_us);
    // A differing number of streams counts as one mismatch, without an entry in the list of
    // streams. The loop then compares only the slots both sides have.
    std::uint64_t payload_mismatches = expected_.size() != actual_.size() ? 1 : 0;
    std::vector<std::uint64_t> mismatch_streams;
    for (std::size_t i = 0; i < std::min(expected_.size(), actual_.size()); ++i) {
      const AVCodecParameters* output = output_->streams[i]->codecpar;
      const PayloadList& list = fed_ != nullptr && i == recorded_video_ ? fed_->payloads : expected_[i].list;
      const bool equal = complete_ ? packet_payloads_equal(list, actual_[i].list,
                                                           output->codec_type != AVMEDIA_TYPE_VIDEO,
                                                           output->codec_id == AV_CODEC_ID_TRUEHD)
                                   : expected_[i].audit == actual_[i].audit;
      if (!equal) {
        ++payload_mismatches;
        mismatch_streams.push_back(i);
      }
    }
    const bool chapter_valid = output_->nb_chapters == window_chapter_count(source_.get(), range_);
    // Each read that stopped on an error adds one violation, so a partly read file cannot pass on
    // the strength of the packets that did match.
    const std::uint64_t timing_violations =
        hevc + counters_.timing_violations + (source_end_ < 0 && source_end_ != AVERROR_EOF ? 1 : 0) +
        (rendered_end_ != AVERROR_EOF ? 1 : 0) + (output_end_ != AVERROR_EOF ? 1 : 0);
    // Positions count from 0, so first audio at position 16 passes and at 17 fails. An output with
    // audio streams but no audio packet leaves the position at -1 and fails. One without audio
    // streams passes.
    const bool interleave_valid =
        audio_streams_ == 0 || (first_audio_position_ >= 0 && first_audio_position_ <= kInterleavePosition);
    const bool passed =
        payload_mismatches == 0 && metadata_match_ && timing_violations == 0 && interleave_valid && chapter_valid;

    // The first two members are written by hand because the helpers that follow put a comma before
    // each member.
    std::string text = "{\"schema\":\"boundary-timed-validation-v1\",\"status\":\"";
    text += passed ? "PASSED" : "FAILED VALIDATION";
    text += '"';
    core::append_unsigned_member(text, "streams", output_->nb_streams);
    core::append_bool_member(text, "metadata_match", metadata_match_);
    text += complete_ ? ",\"payload_audit\":\"complete\"" : ",\"payload_audit\":\"streaming-hash\"";
    core::append_unsigned_member(text, "payload_mismatches", payload_mismatches);
    core::append_unsigned_member(text, "timing_violations", timing_violations);
    core::append_unsigned_member(text, "hevc_presentation_mismatches", hevc);
    core::append_unsigned_member(text, "negative_pts", counters_.negative_pts);
    core::append_unsigned_member(text, "negative_dts", counters_.negative_dts);
    core::append_unsigned_member(text, "leading_video_decode_preroll_packets", counters_.preroll);
    core::append_unsigned_member(text, "dts_regressions", counters_.dts_regressions);
    core::append_integer_member(text, "first_video_pts", counters_.first_video_pts);
    core::append_integer_member(text, "first_video_dts", counters_.first_video_dts);
    core::append_integer_member(text, "first_audio_packet_position", first_audio_position_);
    core::append_bool_member(text, "interleave_valid", interleave_valid);
    append_list(text, "timing_violations_by_stream", tallies_, [](const OutputTally& t) { return t.timing_violations; });
    append_list(text, "payload_mismatch_streams", mismatch_streams, [](std::uint64_t i) { return i; });
    const auto packets = [](const StreamPayloads& p) { return p.audit.packets; };
    const auto bytes = [](const StreamPayloads& p) { return p.audit.bytes; };
    append_list(text, "expected_packets_by_stream", expected_, packets);
    append_list(text, "actual_packets_by_stream", actual_, packets);
    append_list(text, "expected_bytes_by_stream", expected_, bytes);
    append_list(text, "actual_bytes_by_stream", actual_, bytes);
    core::append_bool_member(text, "chapter_valid", chapter_valid);
    text += '}';
    // A failed check is still a finished step with its full report. Error steps are kept for
    // audits that could not be carried out.
    return core::finished_step(passed, std::move(text));
  }

  const copy::BoundaryTimedCall& call_;
  copy::ExportProgressReporter reporter_;

  ffmpeg::PacketHandle packet_;
  ffmpeg::FormatInputHandle source_;
  // Reads source_ from where its range starts.
  std::optional<ffmpeg::ContinuousAudioReader> source_reader_;
  ffmpeg::FormatInputHandle boundary_;
  ffmpeg::FormatInputHandle output_;
  std::optional<copy::RangeStreamSelection> selection_;
  copy::TimedRange range_;
  int boundary_video_ = -1;
  AVCodecID rendered_codec_ = AV_CODEC_ID_NONE;
  const RenderedVideoRecord* fed_;
  std::size_t recorded_video_ = 0;  // the output stream the record stands for
  bool complete_ = true;
  std::size_t delivered_ = 0;
  // Written by compare_metadata and then by source_pass, both on the calling thread. The other
  // passes must not touch it while they run.
  bool metadata_match_ = false;
  std::int64_t boundary_start_us_ = AV_NOPTS_VALUE;
  std::int64_t timeline_base_us_ = 0;

  std::vector<StreamPayloads> expected_;
  std::vector<StreamPayloads> actual_;
  std::vector<std::vector<std::int64_t>> expected_hevc_;
  std::vector<std::vector<std::int64_t>> actual_hevc_;
  std::vector<OutputTally> tallies_;
  OutputCounters counters_;
  std::uint64_t audio_streams_ = 0;
  std::int64_t first_audio_position_ = -1;
  int rendered_end_ = AVERROR_EOF;  // a boundary file without video is read as complete
  int source_end_ = AVERROR_EOF;
  int output_end_ = AVERROR_EOF;
};

}  // namespace

// Each call continues from the previous hash, so the result depends on the order of the payloads
// as well as their bytes.
void PayloadAudit::add_bytes(const std::uint8_t* data, std::size_t size) {
  ++packets;
  bytes += size;
  hash = index::fnv1a64(hash, data, size);
}

// With parameters the payload is hashed in its normalized Matroska form. Without them the packet's
// bytes are taken as they are, and a negative size counts as none.
void PayloadAudit::add(const AVPacket* packet, const AVCodecParameters* parameters) {
  if (parameters != nullptr) {
    const std::vector<std::uint8_t> payload = payload::matroska_normalized_payload(packet, parameters);
    add_bytes(payload.data(), payload.size());
  } else {
    add_bytes(packet->data, static_cast<std::size_t>(std::max(0, packet->size)));
  }
}

core::StepOutcome validate_mkv_boundary_timed_range_outcome(
    const std::string& source, const std::string& boundary_video, const std::string& output, std::uint64_t first_frame,
    std::uint64_t end_frame, const copy::ExportProgress& progress, const std::vector<std::uint64_t>& streams,
    copy::WindowAudioEnd audio_end, const RenderedVideoRecord* fed) {
  // Kept as a local because the audit refers to it until run() returns.
  const copy::BoundaryTimedCall call{source, boundary_video, output, first_frame, end_frame, progress, streams,
                                     audio_end};
  BoundaryTimedAudit audit(call, fed);
  return audit.run();
}

// The same audit with its outcome turned into JSON text. The audio end and the record are left at
// their declared defaults.
std::string validate_mkv_boundary_timed_range(const std::string& source, const std::string& boundary_video,
                                              const std::string& output, std::uint64_t first_frame,
                                              std::uint64_t end_frame, const copy::ExportProgress& progress,
                                              const std::vector<std::uint64_t>& streams) {
  return core::to_json(
      validate_mkv_boundary_timed_range_outcome(source, boundary_video, output, first_frame, end_frame, progress,
                                                streams));
}

}  // namespace veltrane::media::range
