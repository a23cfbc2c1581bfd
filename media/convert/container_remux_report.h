#pragma once
// The "container-remux-v1" report as a value: a remux's outcome (refused,
// written without a read-back, or read back and judged) and the refusal form
// every container writer of this folder answers with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/rational.h>
}

#include "core/step_outcome.h"
#include "media/convert/mpegts_mux_options.h"
#include "media/convert/output_container.h"

namespace veltrane::media::convert {

// The first decode timestamp of a written stream that went back.
struct RemuxTimingViolation {
  std::size_t stream = 0;
  std::uint64_t packet = 0;
  AVCodecID codec = AV_CODEC_ID_NONE;
  std::int64_t previous_dts = 0;
  std::int64_t dts = 0;
  std::optional<std::int64_t> pts;
  AVRational time_base{0, 1};
};

// What the read-back of a written file found.
struct RemuxValidation {
  unsigned streams = 0;
  unsigned chapters = 0;
  bool read_complete = false;
  int read_error = 0;
  int io_error = 0;
  bool requested_chapters_match = false;
  std::optional<RemuxTimingViolation> first_timing_violation;
  bool chapters_preserved = false;  // the container keeps chapters
  std::uint64_t packet_count_mismatches = 0;
  std::uint64_t allowed_packet_rechunks = 0;
  std::uint64_t pcm_sample_mismatches = 0;
  std::uint64_t bitstream_audio_payload_mismatches = 0;
  std::uint64_t private_subtitle_payload_mismatches = 0;
  std::uint64_t broadcast_payload_mismatches = 0;
  std::uint64_t broadcast_metadata_mismatches = 0;
  std::uint64_t broadcast_timing_mismatches = 0;
  std::uint64_t subtitle_streams_converted = 0;
  std::uint64_t subtitle_packets_converted = 0;
  std::uint64_t attachments_dropped = 0;
  std::uint64_t timing_violations = 0;
  std::uint64_t hvc1_in_band_parameter_sets = 0;
  std::uint64_t hvc1_packet_parse_failures = 0;
  std::uint64_t hvc1_configuration_failures = 0;
  std::uint64_t tolerated_mpeg12_boundary_dts_regressions = 0;
  std::uint64_t metadata_requested = 0;
  std::uint64_t metadata_matched = 0;
  unsigned programs = 0;
  std::int64_t service_id = -1;
  std::int64_t pmt_pid = -1;
  std::int64_t pcr_pid = -1;
  bool stream_match = false;
  std::vector<AVCodecID> expected_codecs;
  std::vector<AVCodecID> actual_codecs;
  std::optional<MpegTsMuxOptions> transport;  // transport-stream outputs: the settings asked for
};

struct ContainerRemuxReport {
  core::StepStatus status = core::StepStatus::failed;
  std::string reason;  // a refusal's reason (status failed)
  std::string detail;  // the refusal in a sentence naming the file, where the reason alone does not say it
  OutputContainer container = OutputContainer::unsupported;
  std::optional<RemuxValidation> validation;  // none: written without a read-back
  // MP4 and MOV: the sample entry of the H.264 or HEVC video ("avc1", "hvc1",
  // "avc3", "hev1"); empty for other video and containers.
  std::string video_sample_entry;

  bool passed() const { return status == core::StepStatus::passed; }
};

// A refusal: {"schema":"container-remux-v1","status":"FAILED","reason":"..."}.
ContainerRemuxReport unsupported_report(std::string_view reason, std::string_view detail = {});

// A report of another kind whose answer is a container writer's refusal.
template <typename Report>
Report refused_report(std::string_view reason, std::string_view detail = {}) {
  Report report;
  report.refusal = unsupported_report(reason, detail);
  return report;
}

std::string to_json(const ContainerRemuxReport& report);

// Why a remux did not pass, in one sentence: its refusal's reason, or what its
// read-back found first. Empty for a passed remux.
std::string remux_failure_cause(const ContainerRemuxReport& report);

}  // namespace veltrane::media::convert
