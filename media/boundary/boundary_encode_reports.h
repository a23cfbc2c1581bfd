#pragma once
// The outcomes of one boundary encode: the success report, the long failure text
// of an attempt, the short failure text of the driver's checks. Internal to
// media/boundary.

#include <cstdint>
#include <optional>
#include <string>

#include "core/step_outcome.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace veltrane::media::boundary {

// What an attempt knows when it ends; every report draws on it.
struct BoundaryAttemptState {
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame = 0;
  std::uint64_t video_packets_read = 0;
  std::uint64_t decoded_frames = 0;
  std::uint64_t encoded_frames = 0;
  std::uint64_t encoded_packets = 0;
  std::uint64_t hdr10plus_packets = 0;
  std::uint64_t dovi_rpu_packets = 0;
  bool exact_index_mapping = false;  // "frame_mapping" "exact-index"
  bool seek_fallback = false;
  const char* seek_fallback_reason = "none";
  int seek_fallback_error = 0;
  std::optional<std::uint64_t> last_mapped_frame;
  std::int64_t last_source_pts = AV_NOPTS_VALUE;
  bool decoder_flush_submitted = false;
  bool decoder_eof_reached = false;
  bool dovi_first_rpu_scene_refresh = false;
  // The first recorded failure; error 0 means none.
  int error = 0;
  std::string phase;
  std::optional<std::uint64_t> failure_source_frame;
  std::int64_t failure_source_pts = AV_NOPTS_VALUE;
  std::int64_t failure_packet_pts = AV_NOPTS_VALUE;
  std::int64_t failure_packet_dts = AV_NOPTS_VALUE;
  std::string detail;

  // Keeps only the first failure; a non-negative code is stored as AVERROR_UNKNOWN.
  void record_failure(const char* failed_phase, int code, std::optional<std::uint64_t> frame, std::int64_t pts);
  bool failed() const { return error != 0; }
};

// Success facts the attempt adds to its state.
struct BoundaryOutputFacts {
  std::string pixel_format = "unknown";
  bool hlg_preserved = false;
  bool hdr10_metadata_probe = false;
  bool has_audio = false;
};

std::string boundary_success_report(const BoundaryAttemptState& state, const BoundaryOutputFacts& facts);
core::StepOutcome boundary_attempt_error(const BoundaryAttemptState& state, const char* message,
                                         const std::string& phase, int code);
core::StepOutcome boundary_public_error(const char* message, const char* phase, std::uint64_t first_frame,
                                        std::uint64_t end_frame, const std::string& detail);

// Which attempt follows attempt `attempt` (1, 2 or 3) that ended with
// `outcome`, its frames mapped by the source's index or not; 0 when the
// outcome is the result.
int next_boundary_attempt(const core::StepOutcome& outcome, bool exact_index_mapping, int attempt);

}  // namespace veltrane::media::boundary
