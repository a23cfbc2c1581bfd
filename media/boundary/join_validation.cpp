/*
 * Checks that a joined video file holds the video packets of two inputs one after the other, then
 * reports counters and a verdict as JSON. One audit object either opens the output itself or is
 * handed its packets by an outside reader; when packets are compared, both routes use the same
 * cursor, which moves from the first input to the second. Comparing or counting packets also finds
 * the join point, so it has to come before decoding, which may be limited to the frames around
 * that point. Failures to open end the audit early, while mismatches only add to the counters
 * judged at the end.
 */
#include "media/boundary/join_validation.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "core/report_members.h"
#include "media/boundary/boundary_codec_sizing.h"
#include "media/boundary/join_audit_checks.h"
#include "media/boundary/stream_helpers.h"
#include "media/boundary/video_segment.h"
#include "media/foundation/bitstream/hevc_matroska.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/frame_pts_index.h"
#include "platform/process.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace veltrane::media::boundary {
namespace {

// Besides choosing between the full and the short audit, this caps the frames decoded in a window
// and the picture count the decoder's threads are chosen for.
constexpr std::uint64_t kFullAuditFrames = 512;
constexpr std::uint64_t kWindowLead = 64;
constexpr std::int64_t kUnset = AV_NOPTS_VALUE;

// What the audit knows of one input while its packets are compared.
struct AuditedInput {
  VideoSegment segment;
  // Parameter sets from this input's codec parameters, handed to the comparison only for its first
  // packet; later packets get an empty span.
  std::vector<std::uint8_t> prefix;
  std::vector<std::uint8_t> hevc_state;
  std::int64_t presentation_offset = kUnset;
};

// Used in one of two ways: run() alone, or open_inputs(), then take() for each output packet, then
// finish(). current_ and timing_ refer to members of the same object, so it must stay where it was
// constructed.
class JoinAudit {
 public:
  // Keeps references to the three paths, not copies, so the strings must outlive the audit.
  JoinAudit(const std::string& first, const std::string& second, const std::string& output, std::uint64_t expected,
            JoinPictures pictures)
      : first_path_(first),
        second_path_(second),
        output_path_(output),
        expected_(expected),
        decoded_(pictures == JoinPictures::decoded),
        timing_(counters_) {}

  core::StepOutcome run();
  // The audit of an output another reader reads: its inputs only are opened
  // here, and `take` is handed the output's video packets.
  std::optional<std::string> open_inputs(const AVCodecParameters& output, AVRational time_base);
  void take(const AVPacket& out);
  core::StepOutcome finish();

 private:
  std::optional<std::string> open();
  void compare_payloads();
  void end_inputs();
  bool hevc_packet_matches(AuditedInput& input, AVPacket* in, const AVPacket* out, bool first_packet);
  void count_packets();
  std::optional<std::string> decode_output();
  bool receive_frames(AVCodecContext* decoder, bool window, AVRational time_base, AVRational rate,
                      std::int64_t start, std::uint64_t target);
  core::StepOutcome report() const;

  const std::string& first_path_;
  const std::string& second_path_;
  const std::string& output_path_;
  const std::uint64_t expected_;
  const bool decoded_;

  AuditedInput first_;
  AuditedInput second_;
  VideoSegment output_;
  // The output's video stream as its reader has it.
  const AVCodecParameters* output_parameters_ = nullptr;
  AVRational output_time_base_{0, 1};
  // The input whose packets the next output packet is compared with: the
  // first until it ends, then the second, then none (the output holds more).
  AuditedInput* current_ = &first_;
  bool first_of_current_ = true;
  // Set by any number of surplus packets, which together count as one mismatch.
  bool extra_ = false;
  bool hevc_ = false;
  // Set only in decode_output(); the report then no longer requires that every expected frame was
  // decoded.
  bool window_ = false;
  ffmpeg::PacketHandle in_packet_;
  ffmpeg::PacketHandle out_packet_;
  ffmpeg::FrameHandle frame_;
  JoinAuditCounters counters_;
  JoinTimingCheck timing_;
};

int open_segment(VideoSegment& segment, const std::string& path) {
  if (const int status = ffmpeg::open_local_input(segment.format, path); status < 0) return status;
  return take_video_segment(segment);
}

// An input is read for its payloads and presentation times only; the output's
// decode times are judged, so it alone is probed.
int open_input_segment(VideoSegment& segment, const std::string& path) {
  if (const int status = ffmpeg::open_local_input(segment.format, path); status < 0) return status;
  take_video_segment_unprobed(segment);
  return 0;
}

core::StepOutcome JoinAudit::run() {
  if (auto failure = open()) return core::failed_step("", "", 0, std::move(*failure));
  if (expected_ <= kFullAuditFrames || !decoded_) {
    compare_payloads();
  } else {
    count_packets();
  }
  if (!decoded_) return report();
  if (auto failure = decode_output()) return core::failed_step("", "", 0, std::move(*failure));
  return report();
}

// The output is opened first because its codec and time base decide how the inputs' packets are
// compared.
std::optional<std::string> JoinAudit::open() {
  out_packet_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  if (!out_packet_ || !frame_ || open_segment(output_, output_path_) < 0)
    return bare_error("join validation input open failed");
  if (output_.video < 0) return bare_error("join validation video stream not found");
  return open_inputs(*output_.stream->codecpar, output_.stream->time_base);
}

std::optional<std::string> JoinAudit::open_inputs(const AVCodecParameters& output, AVRational time_base) {
  // Only the pointer is kept, so the parameters must live until report() reads the codec from
  // them.
  output_parameters_ = &output;
  output_time_base_ = time_base;
  in_packet_.reset(av_packet_alloc());
  if (!in_packet_ || open_input_segment(first_.segment, first_path_) < 0 ||
      open_input_segment(second_.segment, second_path_) < 0)
    return bare_error("join validation input open failed");
  if (first_.segment.video < 0 || second_.segment.video < 0)
    return bare_error("join validation video stream not found");
  first_.prefix = codec_parameter_set_prefix(first_.segment.stream->codecpar);
  second_.prefix = codec_parameter_set_prefix(second_.segment.stream->codecpar);
  hevc_ = output.codec_id == AV_CODEC_ID_HEVC;
  return std::nullopt;
}

void JoinAudit::compare_payloads() {
  while (read_video_packet(output_, out_packet_.get()) == 0) {
    take(*out_packet_);
    av_packet_unref(out_packet_.get());
  }
  end_inputs();
}

// Each output packet against the next input packet, the first input's then
// the second's. Read errors end an input as its end would; the counters then
// show what is missing.
void JoinAudit::take(const AVPacket& out) {
  // A loop, not a single test, so that an empty input is passed over within one call. With three
  // packets in the first input and two in the second, the fourth output packet finds the first at
  // its end and reads the second's first packet; the sixth finds both at their end and leaves
  // current_ null.
  while (current_ != nullptr && read_video_packet(current_->segment, in_packet_.get()) != 0) {
    current_ = current_ == &first_ ? &second_ : nullptr;
    first_of_current_ = true;
  }
  // Runs before the early return, so surplus packets are counted and have their times checked as
  // well.
  timing_.check(out);
  if (current_ == nullptr) {
    // Whatever the output holds beyond both inputs came from neither.
    extra_ = true;
    return;
  }
  const bool matches =
      hevc_ ? hevc_packet_matches(*current_, in_packet_.get(), &out, first_of_current_)
            : packet_exact_or_hevc_parameter_prefixed(in_packet_.get(), &out,
                                                      first_of_current_ ? std::span<const std::uint8_t>(current_->prefix)
                                                                        : std::span<const std::uint8_t>());
  const bool first = current_ == &first_;
  if (!matches) ++(first ? counters_.copied_mismatches : counters_.replacement_mismatches);
  if (first) ++counters_.join_point;
  av_packet_unref(in_packet_.get());
  first_of_current_ = false;
}

// The last call on this route: end_inputs() drops the cursor, and a later packet would be taken as
// surplus.
core::StepOutcome JoinAudit::finish() {
  end_inputs();
  return report();
}

// An input the output ended before counts one mismatch, and so does an
// output that went on past both.
void JoinAudit::end_inputs() {
  // One further read per input is enough to show that packets are left. If the output stops inside
  // the first input, both tests run, so a second input with packets adds a replacement mismatch
  // besides the copied one.
  if (current_ == &first_ && read_video_packet(first_.segment, in_packet_.get()) == 0) {
    ++counters_.copied_mismatches;
    av_packet_unref(in_packet_.get());
  }
  if (current_ != nullptr && read_video_packet(second_.segment, in_packet_.get()) == 0) {
    ++counters_.replacement_mismatches;
    av_packet_unref(in_packet_.get());
  }
  if (extra_) ++counters_.replacement_mismatches;
  // Clearing both makes a repeated call add nothing.
  current_ = nullptr;
  extra_ = false;
}

// The output packet must follow its input's presentation time within one tick
// and hold exactly the bytes the join's HEVC preparation makes of the input.
bool JoinAudit::hevc_packet_matches(AuditedInput& input, AVPacket* in, const AVPacket* out, bool first_packet) {
  // Times are compared in output ticks: 3003 in 1/90000 becomes 33 in 1/1000, and the one-tick
  // tolerance takes up such rounding. A missing time bypasses the rescale, which would treat the
  // marker as a number.
  const std::int64_t in_pts =
      in->pts == kUnset ? kUnset : av_rescale_q(in->pts, input.segment.stream->time_base, output_time_base_);
  // Counted apart from the payload: the bytes can still match, and the function's result does not
  // change.
  if (!presentation_follows(input.presentation_offset, in_pts, out->pts)) ++counters_.hevc_presentation_mismatches;
  bool changed = false;
  // Rewrites the input packet in place, so the comparison below sees the prepared bytes. A packet
  // that cannot be prepared counts as a payload mismatch.
  if (bitstream::prepare_hevc_matroska_packet(*in, *input.segment.stream->codecpar, *output_parameters_,
                                              input.hevc_state, first_packet, changed) != 0)
    return false;
  return in->size == out->size && (in->size == 0 || std::equal(in->data, in->data + in->size, out->data));
}

// Long joins: the inputs' packets are not compared; the smaller input's count
// places the join point, and the output must hold one packet per expected frame.
void JoinAudit::count_packets() {
  const auto size_of = [](const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // An unreadable size ranks as the largest. On a tie, two unreadable sizes included, the first
    // input is counted.
    return error ? std::numeric_limits<std::uintmax_t>::max() : size;
  };
  const auto count = [&](VideoSegment& segment) {
    std::uint64_t packets = 0;
    while (read_video_packet(segment, in_packet_.get()) == 0) {
      ++packets;
      av_packet_unref(in_packet_.get());
    }
    return packets;
  };
  if (size_of(second_path_) < size_of(first_path_)) {
    const std::uint64_t second_count = count(second_.segment);
    // With 1000 expected frames and 300 packets in the second input, the join point is 700. A
    // second input with more packets than expected gives 0, where the unsigned subtraction would
    // wrap.
    counters_.join_point = second_count < expected_ ? expected_ - second_count : 0;
  } else {
    counters_.join_point = count(first_.segment);
  }
  while (read_video_packet(output_, out_packet_.get()) == 0) {
    timing_.check(*out_packet_);
    av_packet_unref(out_packet_.get());
  }
  // An output that lost or gained packets is not the join of the inputs.
  if (counters_.output_packets != expected_) ++counters_.replacement_mismatches;
}

std::optional<std::string> JoinAudit::decode_output() {
  // The packet pass has read the output to its end, so it is opened again. This drops the stream
  // output_parameters_ pointed into, hence the pointer is set anew below before anything reads it.
  output_ = VideoSegment{};
  if (open_segment(output_, output_path_) < 0) return bare_error("join validation output reopen failed");
  if (output_.stream != nullptr) output_parameters_ = output_.stream->codecpar;
  const AVCodec* codec = output_.video < 0 ? nullptr : ffmpeg::preferred_video_decoder(output_.stream->codecpar->codec_id);
  ffmpeg::CodecContextHandle decoder(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  if (!decoder) return bare_error("join validation decoder open failed");
  // Frame threads for the pictures the audit decodes: the whole output, or
  // the window around the join point.
  decoder->thread_count =
      decoder_threads_for(std::min<std::uint64_t>(expected_, kFullAuditFrames), platform::core_share());
  if (avcodec_parameters_to_context(decoder.get(), output_.stream->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    return bare_error("join validation decoder open failed");
  const AVRational time_base = output_.stream->time_base;
  decoder->pkt_timebase = time_base;

  // The cheap conditions first: the frame index of the output is built only
  // when a window can follow.
  AVRational rate{};
  std::int64_t start = 0;
  if (expected_ > kFullAuditFrames && constant_frame_timing(output_.stream, rate, start)) {
    const std::uint64_t ordinal = ffmpeg::video_stream_ordinal(output_.format.get(), output_.video);
    // Without verified constant timing a frame number cannot be turned into a timestamp, so
    // window_ stays false and the whole output is decoded.
    window_ = index::video_has_verified_constant_frame_timing(output_path_, ordinal);
  }
  // For 2000 expected frames and a join point of 1000, the window starts at frame 936 and its
  // target is 1065, reached when the frame with index 1064 comes out. The target is capped at the
  // expected count and the start at 0.
  const std::uint64_t target = std::min(counters_.join_point + kWindowLead + 1, expected_);
  const std::uint64_t window_start = counters_.join_point < kWindowLead ? 0 : counters_.join_point - kWindowLead;
  if (window_ && window_start > 0) {
    // One frame lasts the inverse of the rate: at 25 frames per second and a 1/1000 time base,
    // frame 936 lies at 37440 ticks plus the stream's start.
    const std::int64_t at = av_rescale_q(static_cast<std::int64_t>(window_start), av_inv_q(rate), time_base) + start;
    // Seeks backward so that decoding can begin at a key frame no later than the window; the
    // frames leading up to the window are then decoded and counted too.
    if (av_seek_frame(output_.format.get(), output_.video, at, AVSEEK_FLAG_BACKWARD) >= 0) {
      avformat_flush(output_.format.get());
      avcodec_flush_buffers(decoder.get());
    }
  }

  AVPacket* packet = out_packet_.get();
  bool stopped = false;
  while (!stopped && read_video_packet(output_, packet) == 0) {
    // receive_frames() took every ready frame after the previous packet, so a refusal here is an
    // error and not a full decoder.
    if (avcodec_send_packet(decoder.get(), packet) < 0) ++counters_.decoder_submit_errors;
    av_packet_unref(packet);
    stopped = receive_frames(decoder.get(), window_, time_base, rate, start, target);
  }
  // A null packet makes the decoder give out the frames it still holds. The window flag is false
  // here so that all of them are counted.
  if (!stopped && avcodec_send_packet(decoder.get(), nullptr) >= 0)
    receive_frames(decoder.get(), false, time_base, rate, start, target);
  return std::nullopt;
}

// Counts every frame the decoder has ready; true when the window reached its target.
bool JoinAudit::receive_frames(AVCodecContext* decoder, bool window, AVRational time_base, AVRational rate,
                               std::int64_t start, std::uint64_t target) {
  while (avcodec_receive_frame(decoder, frame_.get()) >= 0) {
    ++counters_.decoded_frames;
    std::int64_t timestamp = frame_->best_effort_timestamp;
    if (timestamp == kUnset) timestamp = frame_->pts;
    av_frame_unref(frame_.get());
    if (!window) continue;
    if (timestamp != kUnset && timestamp >= start) {
      // Rounded to the nearest frame because ticks are coarse: at 30000/1001 frames per second,
      // tick 33 of a 1/1000 time base is 0.989 frames in and gives index 1.
      const std::int64_t index =
          av_rescale_q_rnd(timestamp - start, time_base, av_inv_q(rate), AV_ROUND_NEAR_INF);
      if (index >= 0 && static_cast<std::uint64_t>(index) + 1 >= target) return true;
    }
    if (counters_.decoded_frames > kFullAuditFrames - 1) return true;
  }
  return false;
}

core::StepOutcome JoinAudit::report() const {
  const JoinAuditCounters& c = counters_;
  const std::uint64_t timing_violations = join_timing_violations(c, output_parameters_->codec_id);
  // A complete decode must give exactly the expected number of frames, a window at least one;
  // without decoding, the pictures are not judged.
  const bool pictures = !decoded_ || (c.decoded_frames > 0 && (c.decoded_frames == expected_ || window_));
  const bool passed = pictures && c.output_packets > 0 && c.copied_mismatches == 0 && c.replacement_mismatches == 0 && c.decoder_submit_errors == 0 &&
                      timing_violations == 0;
  std::string text = "{\"schema\":\"join-validation-report-v1\",\"status\":";
  text += passed ? "\"PASSED\"" : "\"FAILED VALIDATION\"";
  const auto number = [&](const char* key, std::uint64_t value) { core::append_unsigned_member(text, key, value); };
  const auto signed_number = [&](const char* key, std::int64_t value) {
    core::append_integer_member(text, key, value);
  };
  number("expected_frames", expected_);
  number("output_packets", c.output_packets);
  number("decoded_frames", c.decoded_frames);
  text += !decoded_ ? ",\"decode_scope\":\"output-audit\""
          : window_  ? ",\"decode_scope\":\"join-window\""
                     : ",\"decode_scope\":\"complete\"";
  // Has to repeat the condition by which run() chooses between comparing and counting.
  text += expected_ <= kFullAuditFrames || !decoded_ ? ",\"payload_audit\":\"complete\""
                                        : ",\"payload_audit\":\"streaming-construction-and-packet-count\"";
  number("copied_payload_mismatches", c.copied_mismatches);
  number("replacement_payload_mismatches", c.replacement_mismatches);
  // The raw counters below can be nonzero beside a zero here: an HEVC output with three negative
  // decode times reports negative_dts 3 and no violation for them.
  number("timing_violations", timing_violations);
  number("hevc_presentation_mismatches", c.hevc_presentation_mismatches);
  number("negative_pts", c.negative_pts);
  number("negative_dts", c.negative_dts);
  number("non_monotonic_dts", c.non_monotonic_dts);
  number("first_non_monotonic_packet", c.first_non_monotonic_packet);
  signed_number("first_non_monotonic_previous_dts", c.first_non_monotonic_previous_dts);
  signed_number("first_non_monotonic_dts", c.first_non_monotonic_dts);
  number("decoder_submit_errors", c.decoder_submit_errors);
  text += "}";
  return core::finished_step(passed, std::move(text));
}

}  // namespace

// The audit refers to the strings and the parameters instead of copying them, so they are declared
// before it: they are built first and destroyed last.
struct JoinOutputAudit::State {
  State(const std::string& first, const std::string& second, std::uint64_t expected)
      : first_path(first), second_path(second), audit(first_path, second_path, empty, expected,
                                                      JoinPictures::by_output_audit) {}
  const std::string first_path;
  const std::string second_path;
  const std::string empty;
  // The reader's stream may go before the audit ends: its parameters are kept here.
  ffmpeg::CodecParametersHandle parameters{avcodec_parameters_alloc()};
  JoinAudit audit;
  std::optional<std::string> failure;
};

// A failure cannot be returned from here, so it is kept: take() then ignores its packets and
// finish() reports it.
JoinOutputAudit::JoinOutputAudit(const std::string& first, const std::string& second, std::uint64_t expected_frames,
                                 const AVStream& output)
    : state_(std::make_unique<State>(first, second, expected_frames)) {
  if (state_->parameters == nullptr || avcodec_parameters_copy(state_->parameters.get(), output.codecpar) < 0) {
    state_->failure = bare_error("join validation input open failed");
    return;
  }
  state_->failure = state_->audit.open_inputs(*state_->parameters, output.time_base);
}

JoinOutputAudit::~JoinOutputAudit() = default;

void JoinOutputAudit::take(const AVPacket& packet) {
  if (!state_->failure) state_->audit.take(packet);
}

core::StepOutcome JoinOutputAudit::finish() {
  if (state_->failure) return core::failed_step("", "", 0, *state_->failure);
  return state_->audit.finish();
}

core::StepOutcome validate_mkv_join_outcome(const std::string& first, const std::string& second,
                                            const std::string& output, std::uint64_t expected_frames,
                                            JoinPictures pictures) {
  JoinAudit audit(first, second, output, expected_frames, pictures);
  return audit.run();
}

std::string validate_mkv_join(const std::string& first, const std::string& second, const std::string& output,
                              std::uint64_t expected_frames) {
  return core::to_json(validate_mkv_join_outcome(first, second, output, expected_frames));
}

}  // namespace veltrane::media::boundary
