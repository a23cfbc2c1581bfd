/*
 * Copies one window of a source's pictures, with the overlapping audio, subtitles and chapters,
 * into a Matroska output without re-encoding, and moves the times back by the output's smallest
 * start. The window is measured first (start, audio extent, padding, ADTS configuration), because
 * the header and the shift depend on it; then the header is written, the packets are adjusted one
 * by one, and the trailer closes the output. With a usable index this happens in a single reading
 * that holds early packets in memory; otherwise, or when that reading gives up, the source is read
 * twice. Both ways share the same measuring, set-up and per-packet steps, and their state is reset
 * between them.
 */
#include "media/range/timed_range_copy.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/report_members.h"
#include "media/boundary/first_picture_probe.h"
#include "media/boundary/keyframe_headers.h"
#include "media/copy/export_navigation.h"
#include "media/copy/packet_copy.h"
#include "media/copy/packet_read_ahead.h"
#include "media/copy/range_stream_selection.h"
#include "media/copy/source_guard.h"
#include "media/range/timed_range_expectation.h"
#include "media/range/window_output.h"
#include "media/foundation/ffmpeg/continuous_audio_read.h"
#include "media/foundation/payload/audio_run.h"
#include "media/foundation/payload/aac_adts.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/payload/matroska_payload.h"
#include "media/foundation/ffmpeg/error_text.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/foundation/payload/pcm_matroska.h"
#include "platform/files.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace veltrane::media::range {
namespace {

// Time base of the `_us` values here; av_rescale_q converts between it and a stream's own base.
constexpr AVRational kMicroseconds{1, 1000000};
constexpr const char* kInvalidRange = "range is invalid or does not begin with a key packet";
// The single reading holds at most this much of the window before its header
// is written (a few seconds of a broadcast picture); more falls back to two readings.
constexpr std::size_t kHeldBytes = 24u << 20;
// How far past the smallest start a counted picture must be decoded before the
// shift is taken from the packets held.
constexpr std::int64_t kSettledAfterUs = 1'000'000;

core::StepOutcome error_object(std::string_view message) { return core::error_step(message); }

// The smallest start of the output, in microseconds, from one counted packet.
void fold_output_start(std::int64_t& min_start_us, const AVPacket& packet, const AVStream* stream,
                       std::int64_t remembered_start, const copy::TimedRange& range) {
  const std::int64_t start = remembered_start;
  // Reordered video is decoded before it is shown, so both times count. With a picture shown at
  // 10,000,000 and decoded at 9,920,000, the minimum becomes 9,920,000, and neither time is
  // negative after the shift.
  if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (start != AV_NOPTS_VALUE) min_start_us = std::min(min_start_us, start);
    if (const std::int64_t decode = copy::packet_decode_us(packet, stream); decode != AV_NOPTS_VALUE) {
      min_start_us = std::min(min_start_us, decode);
    }
    return;
  }
  if (start == AV_NOPTS_VALUE) return;
  // clip_subtitle later cuts a text cue to the window's start, so its earlier start must not
  // lengthen the output: a cue from 9.0 s in a window from 10.0 s counts as 10.0 s. Audio and
  // bitmap cues keep their own start and count with it.
  min_start_us =
      std::min(min_start_us, copy::is_text_subtitle(stream->codecpar) ? std::max(start, range.start_us) : start);
}

// What measuring learns about one input stream, indexed by input stream number. set_up_output
// takes the ADTS configuration from here, and first_audio_packets moves the packet identities out.
struct StreamState {
  std::optional<payload::AdtsConfig> adts;
  copy::PacketIdentity first_audio;
  bool counted = false;  // audio: a packet of the window was measured
};

// Figures for report(). Tracks, attachments and chapters are counted while the output is set up,
// packets and cues once their write call has succeeded. A given-up single reading leaves partial
// counts, which reset_pass_state clears.
struct CopyReport {
  std::uint64_t streams = 0;
  std::uint64_t video_packets = 0;
  std::uint64_t audio_tracks = 0;
  std::uint64_t audio_packets = 0;
  std::uint64_t subtitle_tracks = 0;
  std::uint64_t subtitle_events = 0;
  std::uint64_t split_text_subtitles = 0;
  std::uint64_t attachments = 0;
  std::uint64_t chapters = 0;
};

// Where the muxing stood when it failed. Fields left at their defaults mean that no particular
// packet is to blame, as with a failed trailer.
struct MuxFailure {
  int code = 0;
  int source_stream = -1;
  std::int64_t pts = AV_NOPTS_VALUE;
  std::int64_t dts = AV_NOPTS_VALUE;
  // The shift in the time base of the output stream last written to, not in microseconds.
  std::int64_t offset = 0;
};

// Builds the JSON by hand so that the packet's position travels with the error. The FFmpeg text is
// escaped because it lands inside a quoted string; an absent time goes out as the plain integer
// behind AV_NOPTS_VALUE.
core::StepOutcome mux_failure(const MuxFailure& failure) {
  std::string text = "{\"error\":\"range packet mux failed\",\"ffmpeg_error\":\"";
  core::append_json_escaped(text, ffmpeg::error_text(failure.code));
  text += "\",\"source_stream\":";
  core::append_json_integer(text, failure.source_stream);
  text += ",\"pts\":";
  core::append_json_integer(text, failure.pts);
  text += ",\"dts\":";
  core::append_json_integer(text, failure.dts);
  text += ",\"offset\":";
  core::append_json_integer(text, failure.offset);
  text += "}";
  return core::failed_step("mux", "range packet mux failed", failure.code, std::move(text));
}

// One export from opening the source to closing the work file. It keeps references to the caller's
// strings, stream list and output, which must outlive it. run() does the copy; publish_failure()
// is for afterwards, as it reports the stream and offset that the copy left behind.
class TimedRangeCopy {
 public:
  TimedRangeCopy(const std::string& source, const std::string& output, std::uint64_t first_frame,
                 std::uint64_t end_frame, const copy::ExportProgress& progress,
                 const std::vector<std::uint64_t>& streams, bool repeat_video_headers, bool allow_recovery_start,
                 ffmpeg::MuxedOutput& muxed, TimedRangeExpectation* expected, copy::WindowAudioEnd audio_end,
                 const std::shared_future<boundary::SourceFieldCoding>* field_coding)
      : source_(source),
        output_path_(output),
        first_frame_(first_frame),
        end_frame_(end_frame),
        reporter_(progress),
        requested_(streams),
        repeat_video_headers_(repeat_video_headers),
        allow_recovery_start_(allow_recovery_start),
        muxed_(muxed),
        expected_(expected),
        audio_end_(audio_end),
        field_coding_(field_coding) {}

  core::StepOutcome run() {
    // Cleared before anything can fail, so that an early return cannot leave a `true` from a
    // previous use of the same object.
    if (expected_ != nullptr) expected_->complete = false;
    packet_.reset(av_packet_alloc());
    if (!packet_ || !copy::open_source(source_, input_)) return error_object("range input open failed");
    selection_.emplace(input_.get(), requested_);
    if (!selection_->valid) return error_object("invalid selected range stream");
    // The index gives the window without reading this input, which therefore
    // still stands where the open left it; whether the first picture is random
    // access the copy's own reading tells.
    if (copy::range_from_index(source_, input_.get(), first_frame_, end_frame_, range_, false, allow_recovery_start_) &&
        range_.start_pts != AV_NOPTS_VALUE) {
      // Set after the range is found and before measuring, since the packet selection and the
      // audio cut are both handed `range_`. The two readings do the same after determine_range.
      range_.audio_end = audio_end_;
      copy::seek_to_range_start(input_.get(), range_);
      // A value here is a finished copy. The single reading never returns an error itself; an
      // empty result sends control on to the two readings.
      if (std::optional<core::StepOutcome> done = copy_in_one_reading()) return std::move(*done);
      // Anything the single reading cannot settle, a failure included, is
      // decided (and reported) by the two readings, from a fresh output.
      muxed_.discard();
      reset_pass_state();
    }
    return copy_in_two_readings();
  }

  // The failure text of a final move that did not succeed.
  core::StepOutcome publish_failure(int status) const {
    // No packet is at fault in a failed move, so the times stay unset; the stream and offset are
    // those of the last packet that copy_one took up.
    return mux_failure(MuxFailure{status, last_stream_, AV_NOPTS_VALUE, AV_NOPTS_VALUE, offset_});
  }

 private:
  // Finds the window, reopens the source at its start, measures, writes the header, then copies.
  // Measuring reopens and seeks once more at its end, so the copy begins at the same place as the
  // measuring did.
  core::StepOutcome copy_in_two_readings() {
    if (!copy::determine_range(source_, input_.get(), first_frame_, end_frame_, range_, true, allow_recovery_start_)) {
      return error_object(kInvalidRange);
    }
    range_.audio_end = audio_end_;
    if (!copy::open_source(source_, input_)) return error_object("range input reopen failed");
    copy::seek_to_range_start(input_.get(), range_);
    // Sized from the input just opened and indexed by its stream numbers; measuring and copying
    // both rely on an entry per stream.
    states_ = std::vector<StreamState>(input_->nb_streams);
    copied_ = std::vector<copy::CopiedStream>(input_->nb_streams);
    if (auto failed = measure()) return std::move(*failed);
    if (auto failed = set_up_output()) return std::move(*failed);
    // Must stand between set-up and copy: copy_one files packets with the expectation as it goes,
    // and the range and stream mapping have to be in place by then.
    start_expectation();
    if (const std::optional<MuxFailure> failure = copy(); failure) return mux_failure(*failure);
    finish_expectation();
    return core::finished_step(true, report());
  }

  // The copy in one reading of the window: the packets up to the point where
  // the output's shift, audio padding and ADTS configurations are known are
  // held, the header is written from them, and the rest is measured as it is
  // copied. Nothing when a later packet would have changed what the header or
  // the shift took (or the first picture is not random access, or anything
  // fails): the two readings then make the output, or the failure, as always.
  std::optional<core::StepOutcome> copy_in_one_reading() {
    states_ = std::vector<StreamState>(input_->nb_streams);
    copied_ = std::vector<copy::CopiedStream>(input_->nb_streams);
    // Two separate states, because measuring runs ahead of copying: with 300 packets held,
    // `measured` has passed them while `copying` has not. Sharing one tracker or one start memory
    // would let later packets decide about earlier ones.
    WindowMeasure measured(input_.get(), range_, *selection_);
    CopyReading copying(input_.get(), range_, *selection_);
    std::deque<ffmpeg::PacketHandle> ahead;
    std::size_t ahead_bytes = 0;
    // Set when the window's end or the source's end was reached while packets were still being
    // held; the second loop then stops once the queue is empty instead of reading on.
    bool window_read = false;
    bool key_seen = false;
    // The source is read on a thread of its own while this one measures and
    // writes; it stops with this reading, however it ends.
    copy::PacketReadAhead reading(input_.get());
    // Both conditions are needed: the index did not prove that the first picture is random access,
    // so the key packet must have been seen even when the measurements have settled. A window too
    // short to settle leaves through the end of the window or source instead.
    while (!(key_seen && measure_settled(measured))) {
      const int read = reading.read(packet_.get());
      if (read == AVERROR_EOF) {
        window_read = true;
        break;
      }
      if (read < 0) return std::nullopt;
      copy::packet_progress(reporter_, "Preparing packet copy", *packet_, input_.get(), range_.start_us, range_.end_us,
                            0.0, 0.2);
      // The window's first picture is recognised by its shown time, which is why run() takes this
      // way only when the index gave a start_pts.
      if (!key_seen && packet_->stream_index == range_.video_stream &&
          copy::packet_shown_time(*packet_, input_->streams[range_.video_stream]) == range_.start_pts) {
        key_seen = true;
        const AVCodecParameters* video = input_->streams[range_.video_stream]->codecpar;
        if (!bitstream::packet_has_random_access_nal(packet_.get(), video, allow_recovery_start_)) return std::nullopt;
      }
      // Measuring may cut a PCM packet in place, so what is held below is already the cut packet.
      if (measure_packet(measured, *packet_)) return std::nullopt;
      const bool done = measured.tracker.done();
      // No output exists yet at this point. That is harmless for these packets, since copy_one
      // applies the same selection tests as measure_packet and returns before it touches the
      // output.
      if (ahead.empty() && !measured.counted) {
        // Before the window's first packet nothing is written: the copy
        // passes such packets (for its stream states) without holding them.
        if (copy_step(copying, "Preparing packet copy", 0.0, 0.2)) return std::nullopt;
      } else {
        ahead_bytes += static_cast<std::size_t>(std::max(0, packet_->size));
        ffmpeg::PacketHandle held(av_packet_alloc());
        // Past 25,165,824 held bytes the single reading gives up. The two readings need no such
        // queue, because they measure and copy in separate passes.
        if (!held || ahead_bytes > kHeldBytes) return std::nullopt;
        // Moves the reference without copying the payload and leaves `packet_` blank for the next
        // read.
        av_packet_move_ref(held.get(), packet_.get());
        ahead.push_back(std::move(held));
      }
      // Looked at after the packet was held or passed on, so that the packet that ends the window
      // still reaches the copying tracker.
      if (done) {
        window_read = true;
        break;
      }
    }
    if (!key_seen || !measured.counted) return std::nullopt;
    padding_ = copy::remaining_initial_audio_padding(source_, input_.get(), first_audio_packets());
    // The chapters and each written packet use this shift, so it must not move once the header is
    // out. If it was 9,960,000 and a later packet starts at 9,950,000, the packets already written
    // would be 10 ms off, and the reading is given up.
    const std::int64_t shift = min_start_us_;
    if (set_up_output()) return std::nullopt;
    start_expectation();

    // Needs the output's stream count, so it comes after set_up_output.
    last_dts_.assign(muxed_.context()->nb_streams, AV_NOPTS_VALUE);
    while (!copying.done) {
      if (!ahead.empty()) {
        // Held packets go first, in the order read, and are not measured again; a packet read
        // after them is measured and then copied in the same turn.
        av_packet_move_ref(packet_.get(), ahead.front().get());
        ahead.pop_front();
      } else if (window_read) {
        break;
      } else {
        const int read = reading.read(packet_.get());
        if (read == AVERROR_EOF) break;
        if (read < 0 || measure_packet(measured, *packet_) || min_start_us_ != shift) return std::nullopt;
      }
      if (copy_step(copying, "Copying retained video", 0.2, 0.79)) return std::nullopt;
    }
    // The input goes to the audit's side below: its reading ends first.
    reading.stop();
    // Whether a kept picture lacks its anchor is known only when the whole window has been
    // measured. It is asked before finish_output, so a window that fails the test gets no trailer.
    if (measured.anchors.kept_picture_without_anchor() || finish_output()) return std::nullopt;
    finish_expectation();
    return core::finished_step(true, report());
  }

  // What the copying reading carries from packet to packet.
  struct CopyReading {
    CopyReading(const AVFormatContext* input, const copy::TimedRange& range,
                const copy::RangeStreamSelection& selection)
        : tracker(input, range, selection), memory(input->nb_streams, AV_NOPTS_VALUE) {}
    copy::RangeEndTracker tracker;
    // Per input stream, the start in microseconds of the packet in hand, or AV_NOPTS_VALUE when
    // none is known. selected_packet is given it for each packet, and keep_within_window corrects
    // it after a cut.
    std::vector<std::int64_t> memory;
    std::uint64_t video_packets = 0;
    bool done = false;
  };

  // Copies the packet in `packet_` (and releases it); a failure, if any.
  std::optional<MuxFailure> copy_step(CopyReading& copying, std::string_view progress, double base, double span) {
    copy::packet_progress(reporter_, progress, *packet_, input_.get(), range_.start_us, range_.end_us, base, span);
    // The tracker must see the packet as it was read: copy_one rewrites its times and stream
    // index, and an interleaved write takes its content away.
    copying.tracker.observe(*packet_);
    std::optional<MuxFailure> failure = copy_one(copying.memory, copying.video_packets);
    av_packet_unref(packet_.get());
    copying.done = copying.tracker.done();
    return failure;
  }

  // Everything the copy keeps between readings, back to its state before the first.
  void reset_pass_state() {
    av_packet_unref(packet_.get());
    // The two readings start from a source as the open leaves it.
    if (!copy::open_source(source_, input_)) input_.reset();
    states_.clear();
    copied_.clear();
    padding_.clear();
    last_dts_.clear();
    interleave_ = false;
    // The extents are folded with min and max, so a value left from the abandoned reading would
    // survive into the new one. They return to the values that any real time replaces.
    min_start_us_ = copy::kNoShift;
    audio_start_us_ = std::numeric_limits<std::int64_t>::max();
    audio_end_us_ = std::numeric_limits<std::int64_t>::min();
    offset_ = 0;
    last_stream_ = -1;
    counts_ = CopyReport{};
    if (expected_ != nullptr) expected_->complete = false;
  }

  // The audit's side of the source, filed as the second pass reads it; the
  // opened source itself is handed over once the copy is complete.
  void start_expectation() {
    if (expected_ == nullptr) return;
    // Records the arguments of this copy beside its range and stream mapping, so that the
    // expectation can be matched to the call it was made for.
    expected_->call = {first_frame_, end_frame_, requested_, repeat_video_headers_, allow_recovery_start_, audio_end_};
    expected_->source.reset();
    expected_->range = range_;
    expected_->output_index = selection_->output_index;
    expected_->min_start_us = copy::kNoShift;
    expected_->source_read_failed = false;
    expected_->start(input_.get(), nullptr);
  }

  void finish_expectation() {
    if (expected_ == nullptr) return;
    // From here on `input_` is empty. That is why this is the last step before the result:
    // report() and publish_failure() use only stored figures, not the input.
    expected_->source = std::move(input_);
    expected_->finish();
  }

  // False for a negative or too large stream number as well as for a stream that was not selected,
  // so callers can pass a packet's stream index unchecked.
  bool delivered(int stream) const {
    return stream >= 0 && static_cast<std::size_t>(stream) < selection_->output_index.size() &&
           selection_->output_index[static_cast<std::size_t>(stream)] >= 0;
  }

  // What the measuring reading carries from packet to packet.
  struct WindowMeasure {
    WindowMeasure(const AVFormatContext* input, const copy::TimedRange& range,
                  const copy::RangeStreamSelection& selection)
        : tracker(input, range, selection), memory(input->nb_streams, AV_NOPTS_VALUE) {}
    copy::RangeEndTracker tracker;
    std::vector<std::int64_t> memory;
    std::uint64_t video_packets = 0;
    // Set once a packet has passed the tests for entering the output; still false at the end means
    // an empty window.
    bool counted = false;
    copy::WindowEndAnchors anchors;
    std::int64_t video_decode_us = AV_NOPTS_VALUE;  // the latest counted picture's decode time
  };

  // One packet of the measuring reading: the output's start, the audio
  // extent, the first audio packets and the ADTS configurations; an error
  // for an ADTS configuration that does not read or changes.
  std::optional<core::StepOutcome> measure_packet(WindowMeasure& measured, AVPacket& packet) {
    // Whether a cue was split matters only to the copying, which counts it; here the flag just
    // fills the argument.
    bool split = false;
    // Called for packets of undelivered streams too, because it carries the video count and the
    // start memory forward.
    const bool selected =
        copy::selected_packet(packet, input_.get(), range_, measured.video_packets, measured.memory, split);
    if (packet.stream_index == range_.video_stream) {
      measured.anchors.observe(measured.memory[static_cast<std::size_t>(packet.stream_index)], selected, range_);
    }
    // The cut comes last in the chain, since it changes the packet: only packets that the other
    // tests have accepted are touched.
    if (selected && delivered(packet.stream_index) &&
        !payload::matroska_drops_packet(&packet, input_->streams[packet.stream_index]->codecpar) &&
        keep_within_window(packet, measured.memory)) {
      const AVStream* stream = input_->streams[packet.stream_index];
      StreamState& state = states_[static_cast<std::size_t>(packet.stream_index)];
      measured.counted = true;
      // Read again after the cut, which may have moved the start to the first kept sample.
      const std::int64_t start = measured.memory[static_cast<std::size_t>(packet.stream_index)];
      // copy_one writes no packet for an attached picture, so its time must not pull the output's
      // start.
      if (!ffmpeg::is_attached_picture(stream)) fold_output_start(min_start_us_, packet, stream, start, range_);
      if (packet.stream_index == range_.video_stream) measured.video_decode_us = copy::packet_decode_us(packet, stream);
      if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        state.counted = true;
        if (!state.first_audio.valid) state.first_audio = copy::identify_packet(&packet);
        if (start != AV_NOPTS_VALUE) {
          audio_start_us_ = std::min(audio_start_us_, start);
          // Without a start of its own the packet's end cannot be derived; it then counts as one
          // microsecond long from the remembered start, for example 10,000,000 to 10,000,001.
          const std::int64_t end =
              copy::packet_start_us(packet, stream) != AV_NOPTS_VALUE ? copy::packet_end_us(packet, stream) : start + 1;
          audio_end_us_ = std::max(audio_end_us_, end);
        }
        // The track header carries one configuration and the ADTS headers are stripped from the
        // packets, so a change inside the window could not be expressed in the output.
        if (copy::is_adts_aac(stream->codecpar) && !same_adts_configuration(packet, state.adts)) {
          return error_object("Selected AAC configuration is unsupported or changes inside the retained range");
        }
      }
    }
    measured.tracker.observe(packet);
    return std::nullopt;
  }

  // A selected packet as the output holds it: PCM cut to the window's own
  // samples, its stream's start memory following its first kept sample (a
  // packet held from the measuring reading comes to the copy already cut).
  bool keep_within_window(AVPacket& packet, std::vector<std::int64_t>& memory) const {
    const AVStream* stream = input_->streams[packet.stream_index];
    if (!copy::keep_audio_within_window(packet, stream, range_)) return false;
    // After a cut the remembered start must follow, or the output's start would be taken from
    // samples that were dropped. A packet without a start leaves the memory as it is.
    if (const std::int64_t start = copy::packet_start_us(packet, stream); start != AV_NOPTS_VALUE) {
      memory[static_cast<std::size_t>(packet.stream_index)] = start;
    }
    return true;
  }

  // Whether what the held packets show can stand for the whole window: every
  // delivered stream whose header or padding its first packet decides (ADTS
  // AAC, AC-3 with encoder delay) has shown it, and a counted picture is
  // decoded a while after the smallest start seen, so that later packets
  // starting earlier are unlikely (each is checked as it comes).
  bool measure_settled(const WindowMeasure& measured) const {
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
      const AVCodecParameters* parameters = input_->streams[i]->codecpar;
      const bool first_decides = parameters->codec_type == AVMEDIA_TYPE_AUDIO &&
                                 (copy::is_adts_aac(parameters) ||
                                  (parameters->codec_id == AV_CODEC_ID_AC3 && parameters->initial_padding > 0));
      // A delivered track that stays silent for long keeps this false, and packets go on being
      // held until the window ends or the held-bytes limit is passed.
      if (first_decides && delivered(static_cast<int>(i)) && !states_[i].counted) return false;
    }
    // With a smallest start of 9,920,000, the first counted picture decoded at 10,920,000 or later
    // settles the measurement.
    return measured.counted && min_start_us_ != copy::kNoShift && measured.video_decode_us != AV_NOPTS_VALUE &&
           measured.video_decode_us - min_start_us_ >= kSettledAfterUs;
  }

  // Result is indexed by input stream, with unfilled identities for streams without counted audio.
  // The identities are moved out of `states_`, so this is meant for one call per measuring.
  std::vector<copy::PacketIdentity> first_audio_packets() {
    std::vector<copy::PacketIdentity> first_audio;
    first_audio.reserve(states_.size());
    for (StreamState& state : states_) first_audio.push_back(std::move(state.first_audio));
    return first_audio;
  }

  // First pass: the whole window measured before anything is written.
  std::optional<core::StepOutcome> measure() {
    // Reads to the window's end and keeps only the measurements; each packet is released before
    // its result is looked at, so an error return leaves none behind.
    WindowMeasure measured(input_.get(), range_, *selection_);
    ffmpeg::ContinuousAudioReader reader(input_.get());
    for (;;) {
      const int read = reader.read(packet_.get());
      if (read == AVERROR_EOF) break;
      if (read < 0) return error_object("range input read failed");
      copy::packet_progress(reporter_, "Preparing packet copy", *packet_, input_.get(), range_.start_us, range_.end_us,
                            0.0, 0.2);
      std::optional<core::StepOutcome> failed = measure_packet(measured, *packet_);
      av_packet_unref(packet_.get());
      if (failed) return failed;
      if (measured.tracker.done()) break;
    }
    // Same text as for a range that could not be determined: either way the requested start or end
    // does not fit the pictures.
    if (measured.anchors.kept_picture_without_anchor()) return error_object(kInvalidRange);
    padding_ = copy::remaining_initial_audio_padding(source_, input_.get(), first_audio_packets());
    // The reading above has used up the input's position, so the copy needs a newly opened one,
    // placed at the window's start again.
    if (!measured.counted || !copy::open_source(source_, input_)) {
      return error_object("range contains no packets or cannot be reopened");
    }
    copy::seek_to_range_start(input_.get(), range_);
    // An empty optional, meaning no failure; set_up_output ends the same way.
    return {};
  }

  // Needs the measuring to be complete: the ADTS configurations, the audio padding and the
  // smallest start go into the header here and cannot be changed afterwards. Used by both ways of
  // reading.
  std::optional<core::StepOutcome> set_up_output() {
    if (muxed_.create(output_path_, "matroska") < 0) return error_object("range output context failed");
    AVFormatContext* output = muxed_.context();
    const AVStream* video = input_->streams[range_.video_stream];
    const AVCodecID video_codec = video->codecpar->codec_id;
    // H.264 and HEVC pictures can wait for their decode times before they are written, so other
    // tracks' packets may overtake them and libavformat has to put them in order. Other codecs are
    // written in the order read.
    interleave_ = video_codec == AV_CODEC_ID_H264 || video_codec == AV_CODEC_ID_HEVC;
    // Stops libavformat from shifting the tracks itself when a time is negative; the times
    // computed here are then kept for HEVC.
    if (video_codec == AV_CODEC_ID_HEVC) output->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    if (!copy_window_file_tags(output, input_.get(), range_.video_stream, first_frame_)) {
      return error_object("range output context failed");
    }
    // Labelled as its pictures are coded, whatever the source's label says.
    const AVFieldOrder field_order = field_coding_ != nullptr
                                         ? boundary::coded_field_order(field_coding_->get(), video_codec)
                                         : boundary::coded_field_order(source_, video_codec);
    // Streams are added in input order, and copy_one finds its target through
    // selection_->output_index, so the two numberings have to agree.
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
      if (!delivered(static_cast<int>(i))) continue;
      const AVStream* source = input_->streams[i];
      WindowStreamSetup setup{input_.get(), i, source->codecpar, source->time_base, states_[i].adts,
                              i < padding_.size() ? padding_[i] : 0, range_.video_stream, end_frame_ - first_frame_,
                              "range stream copy failed", field_order, first_frame_};
      if (std::string failed = add_window_stream(output, setup); !failed.empty()) return error_object(failed);
      ++counts_.streams;
      switch (source->codecpar->codec_type) {
        case AVMEDIA_TYPE_AUDIO: ++counts_.audio_tracks; break;
        case AVMEDIA_TYPE_SUBTITLE: ++counts_.subtitle_tracks; break;
        case AVMEDIA_TYPE_ATTACHMENT: ++counts_.attachments; break;
        default: break;
      }
    }
    // Chapter times take the same shift as the packets, so this waits for the measured start, and
    // it precedes the header.
    if (!copy_window_chapters(output, input_.get(), range_, min_start_us_, counts_.chapters)) {
      return error_object("range chapter allocation failed");
    }
    if (muxed_.open_file() < 0 || avformat_write_header(output, nullptr) < 0) {
      return error_object("range output header failed");
    }
    return {};
  }

  // Second pass; a failure, or nothing when the trailer was written.
  std::optional<MuxFailure> copy() {
    // Tracker, start memory and video count start anew, because this pass sees the window's
    // packets again from the beginning.
    copy::RangeEndTracker tracker(input_.get(), range_, *selection_);
    std::vector<std::int64_t> memory(input_->nb_streams, AV_NOPTS_VALUE);
    last_dts_.assign(muxed_.context()->nb_streams, AV_NOPTS_VALUE);
    std::uint64_t video_packets = 0;
    ffmpeg::ContinuousAudioReader reader(input_.get());
    for (;;) {
      const int read = reader.read(packet_.get());
      if (read == AVERROR_EOF) break;
      // There is no valid packet after a failed read, so the last stream copied stands in for the
      // position.
      if (read < 0) return MuxFailure{read, last_stream_, AV_NOPTS_VALUE, AV_NOPTS_VALUE, offset_};
      copy::packet_progress(reporter_, "Copying retained video", *packet_, input_.get(), range_.start_us, range_.end_us,
                            0.2, 0.79);
      tracker.observe(*packet_);
      std::optional<MuxFailure> failure = copy_one(memory, video_packets);
      av_packet_unref(packet_.get());
      if (failure) return failure;
      if (tracker.done()) break;
    }
    return finish_output();
  }

  // The waiting pictures, the trailer and the file's close.
  std::optional<MuxFailure> finish_output() {
    // The order is fixed: pictures still waiting for decode times are written first, then the
    // trailer flushes what libavformat has queued, then the file is closed. A failed close is a
    // failed copy too, as buffered data may not have reached the disk.
    if (const int status = copy::drain_decode_clocks(muxed_.context(), copied_, interleave_); status < 0) {
      return MuxFailure{status, last_stream_, AV_NOPTS_VALUE, AV_NOPTS_VALUE, offset_};
    }
    if (const int status = av_write_trailer(muxed_.context()); status < 0) {
      return MuxFailure{status, last_stream_, AV_NOPTS_VALUE, AV_NOPTS_VALUE, offset_};
    }
    if (const int status = muxed_.close_file(); status < 0) {
      return MuxFailure{status, last_stream_, AV_NOPTS_VALUE, AV_NOPTS_VALUE, offset_};
    }
    return std::nullopt;
  }

  // Takes `packet_` from its state as read to a written output packet. An empty result means
  // written or rightly skipped; a value means the copy must stop. The order matters: selection and
  // payload changes work in the source's time base, the decode-time repair and the write in the
  // output's.
  std::optional<MuxFailure> copy_one(std::vector<std::int64_t>& memory, std::uint64_t& video_packets) {
    AVPacket& packet = *packet_;
    const int s = packet.stream_index;
    if (s < 0 || static_cast<unsigned>(s) >= input_->nb_streams) return std::nullopt;
    const auto index = static_cast<std::size_t>(s);
    AVStream* source = input_->streams[index];
    // Stands before the selection test so that HEVC configuration carried by packets outside the
    // window is noticed as well.
    if (bitstream::observe_hevc_packet_configuration(packet, *source->codecpar, copied_[index].hevc) != 0) {
      return MuxFailure{AVERROR_INVALIDDATA, last_stream_, AV_NOPTS_VALUE, AV_NOPTS_VALUE, offset_};
    }
    bool split = false;
    // The same tests as in measure_packet, plus the one for attached pictures; a difference would
    // write packets that the shift and padding did not take into account.
    if (!copy::selected_packet(packet, input_.get(), range_, video_packets, memory, split) || !delivered(s) ||
        ffmpeg::is_attached_picture(source) || payload::matroska_drops_packet(&packet, source->codecpar) ||
        !keep_within_window(packet, memory)) {
      return std::nullopt;
    }
    const int out_index = selection_->output_index[index];
    AVStream* target = muxed_.context()->streams[out_index];
    // Read from the stream after the header was written, because avformat_write_header may replace
    // the time base asked for.
    const AVRational out_base = target->time_base;
    // Used in failure texts only. A smallest start of 9,960,000 becomes 9960 in a 1/1000 time
    // base.
    offset_ = av_rescale_q(min_start_us_, kMicroseconds, out_base);
    last_stream_ = s;
    // Reads the packet at the moment of the call: the source's times before shift_packet, the
    // output's times after it.
    auto fail = [&](int code) {
      return MuxFailure{code, s, packet.pts, packet.dts, offset_};
    };

    bool changed = false;
    if (const int status = bitstream::prepare_hevc_matroska_packet(packet, *source->codecpar, *target->codecpar,
                                                                   copied_[index].hevc, !copied_[index].seen, changed);
        status != 0) {
      return fail(status);
    }
    copied_[index].seen = true;
    const bool primary = s == range_.video_stream;
    const AVCodecID codec = source->codecpar->codec_id;
    // Key-frame headers are repeated further on; the audit's side takes the
    // payload with them.
    const bool payload_later = primary && repeat_video_headers_ && codec != AV_CODEC_ID_HEVC;
    // A picture read with its decode time only (AVI) goes out with the time it is shown.
    if (primary && packet.pts == AV_NOPTS_VALUE) packet.pts = copy::packet_shown_time(packet, source);
    // Filed before the ADTS headers are stripped, cues are clipped and times are shifted, so the
    // expectation records the source's side rather than the result.
    if (expected_ != nullptr) {
      expected_->time(packet, source, memory[index]);
      if (!payload_later) expected_->payload(packet, source);
    }
    // Brings the payload into the form Matroska stores, such as AAC without ADTS headers. A
    // payload that cannot be converted ends the copy as invalid data.
    if (!payload::strip_adts_packet(&packet, source->codecpar) ||
        !payload::normalize_pcm_packet_for_matroska(&packet, source->codecpar) ||
        !payload::normalize_subtitle_packet_for_matroska(&packet, source->codecpar)) {
      return fail(AVERROR_INVALIDDATA);
    }
    // Must precede shift_packet: it sets times and durations in the source's time base.
    clip_subtitle(packet, source, memory[index], split);

    // Comes before the shift for the same reason, since the recorded samples are read with the
    // source's time base.
    if (!muxed_.hand_over_played_samples(
            packet, *source->codecpar, payload::recorded_played_samples(packet, *source->codecpar, source->time_base))) {
      return fail(AVERROR(ENOMEM));
    }
    copy::shift_packet(packet, source->time_base, out_base, min_start_us_);
    // Rounding into the output's time base can move the end that clip_subtitle set, so it is
    // bounded again. A window ending at 20,000,000 with a shift of 9,960,000 ends at 10,040,000 in
    // the output.
    if (copy::is_text_subtitle(source->codecpar)) {
      copy::end_cue_by_window_end(packet, out_base,
                                  range_.end_us - (min_start_us_ == copy::kNoShift ? 0 : min_start_us_));
    }
    packet.stream_index = out_index;
    // A reference into `last_dts_`, so the assignment further down updates the stream's entry for
    // the next packet.
    std::int64_t& last = last_dts_[static_cast<std::size_t>(out_index)];
    // At least 1, so that decode times still advance when a packet has no duration.
    const std::int64_t step = std::max<std::int64_t>(1, packet.duration);
    // HEVC decode times are not repaired here, but a shown time is required.
    if (codec == AV_CODEC_ID_HEVC) {
      if (packet.pts == AV_NOPTS_VALUE) return fail(AVERROR_INVALIDDATA);
    } else if (packet.pts == AV_NOPTS_VALUE) {
      // Without either time the packet follows its predecessor: with a last decode time of 400 and
      // a duration of 20 it gets 420, and the stream's first packet gets 0.
      if (packet.dts == AV_NOPTS_VALUE) {
        packet.dts = last == AV_NOPTS_VALUE ? 0 : last + step;
      } else if (!primary && last != AV_NOPTS_VALUE && packet.dts <= last) {
        packet.dts = last + step;
      }
      packet.pts = packet.dts;
    } else if (!primary) {
      // A shown time without a decode time is kept as it is. Only the decode time is made up: from
      // the shown time, but not below 0, for the first packet, and from the predecessor later.
      if (packet.dts == AV_NOPTS_VALUE) {
        packet.dts = last == AV_NOPTS_VALUE ? std::max<std::int64_t>(packet.pts, 0) : last + step;
      } else if (last != AV_NOPTS_VALUE && packet.dts <= last) {
        // Both times move by the same amount, which keeps their distance. After a last decode time
        // of 400 with a step of 20, a packet at 395 moves by 25 to 420.
        const std::int64_t moved = last + step - packet.dts;
        packet.dts += moved;
        packet.pts += moved;
      }
    }
    if (packet.dts != AV_NOPTS_VALUE) last = packet.dts;
    // Taken before writing, because av_interleaved_write_frame takes the packet's content over and
    // leaves it blank; a failure built afterwards would have lost its times.
    const MuxFailure as_written = fail(0);

    int status = 0;
    if (primary && (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC)) {
      // HEVC is left out, as its packets were already prepared by prepare_hevc_matroska_packet
      // above.
      if (repeat_video_headers_ && codec == AV_CODEC_ID_H264 &&
          !boundary::repeat_keyframe_headers(&packet, source->codecpar)) {
        return fail(AVERROR(ENOMEM));
      }
      if (payload_later && expected_ != nullptr) expected_->payload(packet, source);
      if (packet.pts == AV_NOPTS_VALUE) return fail(AVERROR_INVALIDDATA);
      status = copy::write_copied_packet(muxed_.context(), packet, copied_[index], interleave_,
                                         ffmpeg::default_frame_duration(input_.get(), source, out_base));
    } else {
      if (primary) {
        if (repeat_video_headers_ && !boundary::repeat_keyframe_headers(&packet, source->codecpar))
          return fail(AVERROR(ENOMEM));
        if (payload_later && expected_ != nullptr) expected_->payload(packet, source);
        // A Matroska block carries the shown time, so the source's decode time is not passed on
        // for these codecs.
        packet.dts = AV_NOPTS_VALUE;
      }
      // `packet.stream_index` already names the output stream here, unlike at the top of the
      // method.
      payload::compensate_matroska_read_delay(packet, muxed_.context()->streams[packet.stream_index]);
      // The interleaved call takes over the packet's reference; the direct one leaves it, and the
      // caller's av_packet_unref releases it. That unref is valid in both cases.
      status = interleave_ ? av_interleaved_write_frame(muxed_.context(), &packet)
                           : av_write_frame(muxed_.context(), &packet);
    }
    if (status < 0) {
      MuxFailure failure = as_written;
      failure.code = status;
      return failure;
    }
    // Reached after a successful write only, so the report does not count skipped or failed
    // packets.
    count_written(source, primary);
    return std::nullopt;
  }

  // Text cues are cut at the window edges; a bitmap cue keeps its bytes and
  // start but ends at the window end, so that its copy stays inside the span.
  void clip_subtitle(AVPacket& packet, const AVStream* source, std::int64_t remembered_start, bool split) {
    // Works in the source's time base and leaves other stream types alone. A cue without a known
    // start stays uncut, because there is nothing to measure its edges from.
    if (source->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) return;
    const bool text = copy::is_text_subtitle(source->codecpar);
    const std::int64_t start_us = remembered_start;
    if (start_us == AV_NOPTS_VALUE) return;
    const std::int64_t own_end =
        copy::packet_start_us(packet, source) != AV_NOPTS_VALUE ? copy::packet_end_us(packet, source) : start_us + 1;
    if (text) {
      // In a window from 10.0 s to 20.0 s, a cue from 9.0 s to 12.0 s goes out at 10.0 s with a
      // duration of 2.0 s. The duration is kept at 1 or more, so that a very short remainder does
      // not round to zero.
      const std::int64_t start = std::max(start_us, range_.start_us);
      const std::int64_t end = std::min(own_end, range_.end_us);
      packet.pts = packet.dts = av_rescale_q(start, kMicroseconds, source->time_base);
      packet.duration = std::max<std::int64_t>(1, av_rescale_q(end - start, kMicroseconds, source->time_base));
      if (split) ++counts_.split_text_subtitles;
    } else if (own_end > range_.end_us && packet.duration > 0) {
      // Only the duration shrinks: in a window ending at 20.0 s, a picture cue from 19.0 s to 23.0
      // s keeps its start and lasts 1.0 s.
      packet.duration = std::max<std::int64_t>(
          1, av_rescale_q(range_.end_us - start_us, kMicroseconds, source->time_base));
    }
  }

  // The window's video stream is tested first; packets of other kinds of stream are written
  // without being counted.
  void count_written(const AVStream* source, bool primary) {
    if (primary) {
      ++counts_.video_packets;
    } else if (source->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      ++counts_.audio_packets;
    } else if (source->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      ++counts_.subtitle_events;
    }
  }

  std::string report() const {
    // The start still at its initial maximum means that no audio with a known time was measured;
    // both tolerances are then 0 instead of a meaningless difference.
    const bool audio = audio_start_us_ != std::numeric_limits<std::int64_t>::max();
    std::string text = "{\"schema\":\"m11-timed-range-report-v1\"";
    core::append_unsigned_member(text, "first_video_packet", first_frame_);
    core::append_unsigned_member(text, "end_video_packet", end_frame_);
    core::append_integer_member(text, "duration_us", range_.end_us - range_.start_us);
    // Longer than the window when something starts before it: a window from 10,000,000 to
    // 20,000,000 with a smallest start of 9,960,000 lasts 10,000,000 but gives an output of
    // 10,040,000.
    core::append_integer_member(text, "output_duration_us", range_.end_us - min_start_us_);
    core::append_unsigned_member(text, "streams", counts_.streams);
    core::append_unsigned_member(text, "video_packets", counts_.video_packets);
    core::append_unsigned_member(text, "audio_tracks", counts_.audio_tracks);
    core::append_unsigned_member(text, "audio_packets", counts_.audio_packets);
    core::append_unsigned_member(text, "subtitle_tracks", counts_.subtitle_tracks);
    core::append_unsigned_member(text, "subtitle_events", counts_.subtitle_events);
    core::append_unsigned_member(text, "split_text_subtitles", counts_.split_text_subtitles);
    core::append_unsigned_member(text, "attachments", counts_.attachments);
    core::append_unsigned_member(text, "chapters", counts_.chapters);
    // Positive when audio begins before the window (a start of 9,980,000 against 10,000,000 gives
    // 20,000), negative when it begins later. The trailing value is positive when audio runs past
    // the end.
    core::append_integer_member(text, "audio_leading_tolerance_us", audio ? range_.start_us - audio_start_us_ : 0);
    core::append_integer_member(text, "audio_trailing_tolerance_us", audio ? audio_end_us_ - range_.end_us : 0);
    text += ",\"audio_policy\":\"complete-overlapping-codec-frames\","
            "\"subtitle_policy\":\"split-text-copy-bitmap\"}";
    return text;
  }

  const std::string& source_;
  const std::string& output_path_;
  std::uint64_t first_frame_;
  std::uint64_t end_frame_;
  copy::ExportProgressReporter reporter_;
  const std::vector<std::uint64_t>& requested_;
  bool repeat_video_headers_;
  bool allow_recovery_start_;

  // The one working packet of the reading loops; a step that fills it expects it blank, so each
  // turn ends by releasing or moving its content.
  ffmpeg::PacketHandle packet_;
  // Replaced at each reopening and given away by finish_expectation, so stream pointers taken from
  // it must not be kept across those steps.
  ffmpeg::FormatInputHandle input_;
  // Built once in run(), after the first open, and kept when the source is reopened.
  std::optional<copy::RangeStreamSelection> selection_;
  copy::TimedRange range_;
  std::vector<StreamState> states_;
  std::vector<copy::CopiedStream> copied_;
  std::vector<std::int32_t> padding_;
  // Indexed by output stream, unlike `states_`, `copied_` and `padding_`, which follow the input's
  // numbering.
  std::vector<std::int64_t> last_dts_;
  ffmpeg::MuxedOutput& muxed_;
  TimedRangeExpectation* expected_;
  copy::WindowAudioEnd audio_end_;
  const std::shared_future<boundary::SourceFieldCoding>* field_coding_;
  bool interleave_ = false;
  // The shift, lowered while measuring and fixed once the header is written.
  std::int64_t min_start_us_ = copy::kNoShift;
  std::int64_t audio_start_us_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t audio_end_us_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t offset_ = 0;
  int last_stream_ = -1;
  CopyReport counts_;
};

}  // namespace

namespace {

// The checks both entry points share, then the copy into `muxed`; `publish`
// moves the finished work file over the output.
core::StepOutcome run_timed_range_copy(const std::string& source, const std::string& output, std::uint64_t first_frame,
                                       std::uint64_t end_frame, const copy::ExportProgress& progress,
                                       const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                       bool allow_recovery_start, ffmpeg::MuxedOutput& muxed, bool publish,
                                       TimedRangeExpectation* expected, copy::WindowAudioEnd audio_end,
                                       const std::shared_future<boundary::SourceFieldCoding>* field_coding) {
  // Both path checks come before any reading or writing, so a refused call leaves source and
  // output untouched.
  if (!platform::is_replaceable_destination(output)) return error_object("output is not a regular file");
  if (core::same_file_path(source, output)) return error_object("source and output paths must differ");
  // Held from before the first read, the navigation check's; a caller that
  // publishes the work file itself holds its own guard.
  std::optional<copy::SourceGuard> guard;
  if (publish) guard.emplace(source);
  if (const auto message =
          copy::validate_export_navigation(source, copy::NavigationExportSelection::delivered_video, streams)) {
    return core::failed_step("navigation-frame-map", *message, 0,
                             "{\"error\":" + core::json_quote(*message) + ",\"phase\":\"navigation-frame-map\"}");
  }
  TimedRangeCopy copy(source, output, first_frame, end_frame, progress, streams, repeat_video_headers,
                      allow_recovery_start, muxed, expected, audio_end, field_coding);
  core::StepOutcome report = copy.run();
  // Returns before the guard is used, because without publishing none was made.
  if (!publish) return report;
  // Asked before the copy's own outcome: if the source changed meanwhile, both a success and a
  // failure were drawn from mixed content, and the change is what gets reported.
  if (!guard->unchanged()) return copy::source_changed_error();
  if (report.failed()) return report;
  // The last step, so the earlier output stays in place when the copy or a check before it fails.
  if (const int status = muxed.publish(ffmpeg::MuxedOutput::Publish::replace); status < 0) {
    return copy.publish_failure(status);
  }
  return report;
}

}  // namespace

// Owns the work file for the length of the call and publishes it itself, without an expectation;
// audio that overlaps the window's end is taken by the `overlapping` rule.
core::StepOutcome copy_mkv_timed_range_outcome(const std::string& source, const std::string& output,
                                               std::uint64_t first_frame, std::uint64_t end_frame,
                                               const copy::ExportProgress& progress,
                                               const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                               bool allow_recovery_start) {
  ffmpeg::MuxedOutput muxed;
  return run_timed_range_copy(source, output, first_frame, end_frame, progress, streams, repeat_video_headers,
                              allow_recovery_start, muxed, true, nullptr, copy::WindowAudioEnd::overlapping, nullptr);
}

// The same copy with its outcome, success or failure, turned into JSON text.
std::string copy_mkv_timed_range(const std::string& source, const std::string& output, std::uint64_t first_frame,
                                 std::uint64_t end_frame, const copy::ExportProgress& progress,
                                 const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                 bool allow_recovery_start) {
  return core::to_json(copy_mkv_timed_range_outcome(source, output, first_frame, end_frame, progress, streams,
                                                    repeat_video_headers, allow_recovery_start));
}

// Leaves the finished work file in the caller's `muxed`, unpublished, so the caller can compare it
// with `expected` before moving it into place. `expected` and `field_coding` may be null; without
// the latter, set_up_output determines the field order from the source.
core::StepOutcome copy_mkv_timed_range_to_work(const std::string& source, const std::string& output,
                                               ffmpeg::MuxedOutput& muxed, std::uint64_t first_frame,
                                               std::uint64_t end_frame, const copy::ExportProgress& progress,
                                               const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                               bool allow_recovery_start, TimedRangeExpectation* expected,
                                               copy::WindowAudioEnd audio_end,
                                               const std::shared_future<boundary::SourceFieldCoding>* field_coding) {
  return run_timed_range_copy(source, output, first_frame, end_frame, progress, streams, repeat_video_headers,
                              allow_recovery_start, muxed, false, expected, audio_end, field_coding);
}

}  // namespace veltrane::media::range
