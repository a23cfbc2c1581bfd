/*
 * Decides which audit counters fail an output of a given codec, and whether an output time keeps
 * the distance to its input's time that the first timed pair set.
 */
#include "media/boundary/join_audit_checks.h"

namespace veltrane::media::boundary {

std::uint64_t join_timing_violations(const JoinAuditCounters& counters, AVCodecID output_codec) {
  std::uint64_t violations = counters.hevc_presentation_mismatches + counters.negative_pts;
  if (output_codec != AV_CODEC_ID_HEVC) {
    violations += counters.negative_dts;
    // MPEG-2 decoding does not rely on the decode times the muxer derives.
    if (output_codec != AV_CODEC_ID_MPEG2VIDEO) violations += counters.non_monotonic_dts;
  }
  return violations;
}

bool presentation_follows(std::int64_t& offset, std::int64_t input_pts, std::int64_t output_pts) {
  if (input_pts == AV_NOPTS_VALUE || output_pts == AV_NOPTS_VALUE) return false;
  if (offset == AV_NOPTS_VALUE) {
    std::int64_t difference = 0;
    // A difference equal to AV_NOPTS_VALUE would later read as an offset not yet set.
    if (__builtin_sub_overflow(output_pts, input_pts, &difference) || difference == AV_NOPTS_VALUE) return false;
    offset = difference;
    return true;
  }
  std::int64_t placed = 0;
  if (__builtin_add_overflow(input_pts, offset, &placed)) return false;
  // With offset 40, input 133 is placed at 173, so outputs 172 to 174 pass.
  return output_pts >= placed - 1 && output_pts <= placed + 1;
}

}  // namespace veltrane::media::boundary
