/*
 * Turns the result of a boundary encode into JSON text and decides whether another attempt
 * follows. An attempt fills one BoundaryAttemptState as it runs; record_failure notes the failure
 * in it, and the attempt's report is then written from that same state. Each report starts as an
 * open JSON object, gains its members in a fixed order and is closed by hand before it is
 * returned. Error texts also go into a StepOutcome together with their phase, and
 * next_boundary_attempt chooses by an outcome's phase.
 */
#include "media/boundary/boundary_encode_reports.h"

#include <utility>

extern "C" {
#include <libavutil/error.h>
}

#include "core/report_members.h"
#include "media/foundation/ffmpeg/error_text.h"

namespace veltrane::media::boundary {

namespace {

// AV_NOPTS_VALUE is the smallest 64-bit integer, so without this step an unknown timestamp would
// be reported as a huge negative number.
std::optional<std::int64_t> known_pts(std::int64_t pts) {
  if (pts == AV_NOPTS_VALUE) return std::nullopt;
  return pts;
}

const char* frame_mapping(const BoundaryAttemptState& state) {
  return state.exact_index_mapping ? "exact-index" : "decode-from-start";
}

}  // namespace

void BoundaryAttemptState::record_failure(const char* failed_phase, int code, std::optional<std::uint64_t> frame,
                                          std::int64_t pts) {
  // This guard relies on the next line never storing zero: failed() tests nothing but `error`.
  if (failed()) return;
  // A code of 0 or above would leave failed() false and let a later failure replace this one. For
  // example, code 0 is stored as the negative AVERROR_UNKNOWN, while -22 is kept as it is.
  error = code < 0 ? code : AVERROR_UNKNOWN;
  phase = failed_phase;
  failure_source_frame = frame;
  failure_source_pts = pts;
  // The packet timestamps are cleared here, so a caller that knows the packet has to set them
  // after this call, not before it.
  failure_packet_pts = AV_NOPTS_VALUE;
  failure_packet_dts = AV_NOPTS_VALUE;
}

// Does not look at the state's error fields: the caller has already decided that the attempt
// succeeded.
std::string boundary_success_report(const BoundaryAttemptState& state, const BoundaryOutputFacts& facts) {
  // The object starts with its first member and no trailing comma, so what is appended next has to
  // begin with one.
  std::string text = "{\"schema\":\"boundary-encode-report-v5\"";
  core::append_unsigned_member(text, "first_frame", state.first_frame);
  core::append_unsigned_member(text, "end_frame", state.end_frame);
  core::append_unsigned_member(text, "encoded_frames", state.encoded_frames);
  core::append_unsigned_member(text, "encoded_packets", state.encoded_packets);
  core::append_string_member(text, "frame_mapping", frame_mapping(state));
  core::append_bool_member(text, "seek_fallback", state.seek_fallback);
  core::append_string_member(text, "seek_fallback_reason", state.seek_fallback_reason);
  // Written even when no fallback took place; the state's defaults are then false, "none" and 0.
  core::append_integer_member(text, "seek_fallback_ffmpeg_error_code", state.seek_fallback_error);
  core::append_string_member(text, "pixel_format", facts.pixel_format);
  core::append_bool_member(text, "hlg_preserved", facts.hlg_preserved);
  core::append_bool_member(text, "hdr10_metadata_probe", facts.hdr10_metadata_probe);
  core::append_string_member(text, "a53_caption_policy", "frame-side-data-passthrough");
  core::append_unsigned_member(text, "hdr10plus_packets", state.hdr10plus_packets);
  core::append_unsigned_member(text, "dovi_rpu_packets", state.dovi_rpu_packets);
  core::append_bool_member(text, "dovi_first_rpu_scene_refresh", state.dovi_first_rpu_scene_refresh);
  core::append_bool_member(text, "independent_gop", true);
  core::append_string_member(text, "audio_policy", facts.has_audio
                                                       ? "video-only-boundary-segment; source-audio-not-copied"
                                                       : "source-has-no-audio");
  // A fixed value: no audit of the output has any part in this text.
  core::append_string_member(text, "validation", "pending-output-audit");
  text += '}';
  return text;
}

// Message, phase and code come from the arguments, not from state.error and state.phase. The
// counters, frames and timestamps come from the state, so a caller reporting a recorded failure
// has to pass its phase and code along.
core::StepOutcome boundary_attempt_error(const BoundaryAttemptState& state, const char* message,
                                         const std::string& phase, int code) {
  std::string text = "{\"schema\":\"boundary-encode-error-v1\"";
  core::append_string_member(text, "error", message);
  // The same replacement is made for the outcome at the end, so the text and the outcome name the
  // same phase.
  core::append_string_member(text, "phase", phase.empty() ? "unknown" : phase);
  core::append_integer_member(text, "ffmpeg_error_code", code);
  core::append_string_member(text, "ffmpeg_error", ffmpeg::error_text(code));
  core::append_unsigned_member(text, "first_frame", state.first_frame);
  core::append_unsigned_member(text, "end_frame", state.end_frame);
  core::append_unsigned_member(text, "video_packets_read", state.video_packets_read);
  core::append_unsigned_member(text, "decoded_frames", state.decoded_frames);
  core::append_unsigned_member(text, "encoded_frames", state.encoded_frames);
  core::append_unsigned_member(text, "encoded_packets", state.encoded_packets);
  // Frame 0 is a real frame, so an empty optional, not a zero, says that no frame was mapped.
  core::append_optional_unsigned_member(text, "last_mapped_frame", state.last_mapped_frame);
  core::append_optional_integer_member(text, "last_source_pts", known_pts(state.last_source_pts));
  core::append_optional_unsigned_member(text, "failure_source_frame", state.failure_source_frame);
  core::append_optional_integer_member(text, "failure_source_pts", known_pts(state.failure_source_pts));
  core::append_optional_integer_member(text, "failure_packet_pts", known_pts(state.failure_packet_pts));
  core::append_optional_integer_member(text, "failure_packet_dts", known_pts(state.failure_packet_dts));
  core::append_bool_member(text, "decoder_flush_submitted", state.decoder_flush_submitted);
  core::append_bool_member(text, "decoder_eof_reached", state.decoder_eof_reached);
  core::append_string_member(text, "frame_mapping", frame_mapping(state));
  core::append_bool_member(text, "seek_fallback", state.seek_fallback);
  core::append_string_member(text, "seek_fallback_reason", state.seek_fallback_reason);
  // The member is left out when there is no detail, so a reader of the report must not require it.
  if (!state.detail.empty()) core::append_string_member(text, "detail", state.detail);
  text += '}';
  return core::failed_step(phase.empty() ? "unknown" : phase, message, code, std::move(text));
}

// For failures with no attempt state at hand. It shares the schema name of the attempt's error but
// carries neither counters nor timestamps.
core::StepOutcome boundary_public_error(const char* message, const char* phase, std::uint64_t first_frame,
                                        std::uint64_t end_frame, const std::string& detail) {
  std::string text = "{\"schema\":\"boundary-encode-error-v1\"";
  core::append_string_member(text, "error", message);
  core::append_string_member(text, "phase", phase);
  // Written by hand with its own leading comma. The -1 has to agree with the code given to
  // failed_step below.
  text += ",\"ffmpeg_error_code\":-1,\"ffmpeg_error\":\"\"";
  core::append_unsigned_member(text, "first_frame", first_frame);
  core::append_unsigned_member(text, "end_frame", end_frame);
  if (!detail.empty()) core::append_string_member(text, "detail", detail);
  text += '}';
  return core::failed_step(phase, message, -1, std::move(text));
}

// A returned attempt number is higher than the one passed in, so a driver that follows it ends
// after attempt 3 at the latest. For example, 1 with "range-incomplete" gives 2, then 2 with
// "source-frame-timing" gives 3, and any result of 3 gives 0.
int next_boundary_attempt(const core::StepOutcome& outcome, bool exact_index_mapping, int attempt) {
  if (outcome.passed()) return 0;
  // Without the index mapping the same phase is final, and so it is on attempt 2.
  if (attempt == 1 && outcome.phase == "range-incomplete" && exact_index_mapping) return 2;
  // Attempt 1 can go straight to 3 and skip 2.
  if (attempt < 3 && outcome.phase == "source-frame-timing") return 3;
  return 0;
}

}  // namespace veltrane::media::boundary
