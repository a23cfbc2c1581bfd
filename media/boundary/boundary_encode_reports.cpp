#include "media/boundary/boundary_encode_reports.h"

extern "C" {
#include <libavutil/error.h>
}

#include "core/json_text.h"

namespace veltrane::media {

namespace {

void append_key(std::string& text, const char* key) {
  text += ",\"";
  text += key;
  text += "\":";
}

void append_optional_frame(std::string& text, const char* key, const std::optional<std::uint64_t>& frame) {
  append_key(text, key);
  if (frame) core::append_json_unsigned(text, *frame);
  else text += "null";
}

void append_pts(std::string& text, const char* key, std::int64_t pts) {
  append_key(text, key);
  if (pts == AV_NOPTS_VALUE) text += "null";
  else core::append_json_integer(text, pts);
}

void append_unsigned(std::string& text, const char* key, std::uint64_t value) {
  append_key(text, key);
  core::append_json_unsigned(text, value);
}

void append_bool(std::string& text, const char* key, bool value) {
  append_key(text, key);
  core::append_json_bool(text, value);
}

void append_string(std::string& text, const char* key, std::string_view value) {
  append_key(text, key);
  text += core::json_quote(value);
}

// Fixed words and FFmpeg's own names go in as they are.
void append_word(std::string& text, const char* key, std::string_view word) {
  append_key(text, key);
  text += '"';
  text += word;
  text += '"';
}

const char* frame_mapping(const BoundaryAttemptState& state) {
  return state.exact_index_mapping ? "exact-index" : "decode-from-start";
}

}  // namespace

void BoundaryAttemptState::record_failure(const char* failed_phase, int code, std::optional<std::uint64_t> frame,
                                          std::int64_t pts) {
  if (failed()) return;
  error = code < 0 ? code : AVERROR_UNKNOWN;
  phase = failed_phase;
  failure_source_frame = frame;
  failure_source_pts = pts;
  failure_packet_pts = AV_NOPTS_VALUE;
  failure_packet_dts = AV_NOPTS_VALUE;
}

std::string boundary_success_report(const BoundaryAttemptState& state, const BoundaryOutputFacts& facts) {
  std::string text = "{\"schema\":\"boundary-encode-report-v5\"";
  append_unsigned(text, "first_frame", state.first_frame);
  append_unsigned(text, "end_frame", state.end_frame);
  append_unsigned(text, "encoded_frames", state.encoded_frames);
  append_unsigned(text, "encoded_packets", state.encoded_packets);
  append_word(text, "frame_mapping", frame_mapping(state));
  append_bool(text, "seek_fallback", state.seek_fallback);
  append_word(text, "seek_fallback_reason", state.seek_fallback_reason);
  append_key(text, "seek_fallback_ffmpeg_error_code");
  core::append_json_integer(text, state.seek_fallback_error);
  append_word(text, "pixel_format", facts.pixel_format);
  append_bool(text, "hlg_preserved", facts.hlg_preserved);
  append_bool(text, "hdr10_metadata_probe", facts.hdr10_metadata_probe);
  append_string(text, "a53_caption_policy", "frame-side-data-passthrough");
  append_unsigned(text, "hdr10plus_packets", state.hdr10plus_packets);
  append_unsigned(text, "dovi_rpu_packets", state.dovi_rpu_packets);
  append_bool(text, "dovi_first_rpu_scene_refresh", state.dovi_first_rpu_scene_refresh);
  append_bool(text, "independent_gop", true);
  append_string(text, "audio_policy", facts.has_audio ? "video-only-boundary-segment; source-audio-not-copied"
                                                      : "source-has-no-audio");
  append_string(text, "validation", "pending-output-audit");
  text += '}';
  return text;
}

std::string boundary_attempt_error(const BoundaryAttemptState& state, const char* message, const std::string& phase,
                                   int code) {
  char reason[64] = {};
  av_strerror(code, reason, sizeof reason);
  std::string text = "{\"schema\":\"boundary-encode-error-v1\"";
  append_string(text, "error", message);
  append_string(text, "phase", phase.empty() ? "unknown" : phase);
  append_key(text, "ffmpeg_error_code");
  core::append_json_integer(text, code);
  append_string(text, "ffmpeg_error", reason);
  append_unsigned(text, "first_frame", state.first_frame);
  append_unsigned(text, "end_frame", state.end_frame);
  append_unsigned(text, "video_packets_read", state.video_packets_read);
  append_unsigned(text, "decoded_frames", state.decoded_frames);
  append_unsigned(text, "encoded_frames", state.encoded_frames);
  append_unsigned(text, "encoded_packets", state.encoded_packets);
  append_optional_frame(text, "last_mapped_frame", state.last_mapped_frame);
  append_pts(text, "last_source_pts", state.last_source_pts);
  append_optional_frame(text, "failure_source_frame", state.failure_source_frame);
  append_pts(text, "failure_source_pts", state.failure_source_pts);
  append_pts(text, "failure_packet_pts", state.failure_packet_pts);
  append_pts(text, "failure_packet_dts", state.failure_packet_dts);
  append_bool(text, "decoder_flush_submitted", state.decoder_flush_submitted);
  append_bool(text, "decoder_eof_reached", state.decoder_eof_reached);
  append_word(text, "frame_mapping", frame_mapping(state));
  append_bool(text, "seek_fallback", state.seek_fallback);
  append_word(text, "seek_fallback_reason", state.seek_fallback_reason);
  if (!state.detail.empty()) append_string(text, "detail", state.detail);
  text += '}';
  return text;
}

std::string boundary_public_error(const char* message, const char* phase, std::uint64_t first_frame,
                                  std::uint64_t end_frame, const std::string& detail) {
  std::string text = "{\"schema\":\"boundary-encode-error-v1\"";
  append_string(text, "error", message);
  append_string(text, "phase", phase);
  text += ",\"ffmpeg_error_code\":-1,\"ffmpeg_error\":\"\"";
  append_unsigned(text, "first_frame", first_frame);
  append_unsigned(text, "end_frame", end_frame);
  if (!detail.empty()) append_string(text, "detail", detail);
  text += '}';
  return text;
}

int next_boundary_attempt(const std::string& text, int attempt) {
  const bool timing = text.find("\"phase\":\"source-frame-timing\"") != std::string::npos;
  if (attempt == 1 && text.find("\"phase\":\"range-incomplete\"") != std::string::npos &&
      text.find("\"frame_mapping\":\"exact-index\"") != std::string::npos)
    return 2;
  if (attempt < 3 && timing) return 3;
  return 0;
}

}  // namespace veltrane::media
