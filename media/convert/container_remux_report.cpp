/*
 * Renders a remux's outcome as container-remux-v1 JSON and, for a remux that did not pass, as one
 * plain sentence giving the cause. Both forms split on the report's status and on whether it holds
 * a read-back: a refusal carries a reason, a read-back carries counters and flags, and a plain
 * write carries neither. The JSON takes its verdict from the status instead of working it out from
 * the counters, and the sentence names the first finding in a fixed order.
 */
#include "media/convert/container_remux_report.h"

#include "core/json_text.h"
#include "core/report_members.h"

namespace veltrane::media::convert {
namespace {

// Used for the JSON reason and by remux_failure_cause, so both give the same wording.
constexpr const char* kBroadcastTimingReason =
    "Broadcast packet timestamps cannot be preserved with one common clock shift. Use damaged-recording recovery "
    "for an invalid source timeline.";

std::string codec_array(const std::vector<AVCodecID>& codecs) {
  std::string text = "[";
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    if (i > 0) text += ',';
    text += '"' + core::json_escape(codec_name(codecs[i])) + '"';
  }
  return text + "]";
}

// A missing violation becomes the bare word null, so the result has to be added as a raw member,
// not as a quoted string. The timestamps are ticks of time_base: with 1/90000, a fall from 9000 to
// 6000 is a step back of 3000 ticks, or 1/30 second.
std::string violation_json(const std::optional<RemuxTimingViolation>& violation) {
  if (!violation) return "null";
  const RemuxTimingViolation& v = *violation;
  return "{\"stream\":" + std::to_string(v.stream) + ",\"packet\":" + std::to_string(v.packet) + ",\"codec\":\"" +
         core::json_escape(codec_name(v.codec)) + "\",\"previous_dts\":" + std::to_string(v.previous_dts) +
         ",\"dts\":" + std::to_string(v.dts) + ",\"pts\":" + (v.pts ? std::to_string(*v.pts) : std::string("null")) +
         ",\"time_base\":\"" + std::to_string(v.time_base.num) + "/" + std::to_string(v.time_base.den) + "\"}";
}

// The status text comes from the caller and no counter here changes it. Counters are written even
// when zero; only the sample entry, the reason, the transport settings and the detail can be
// absent.
std::string validated_json(const char* status, OutputContainer container, const RemuxValidation& v,
                           std::string_view detail, std::string_view sample_entry) {
  std::string json;
  core::append_string_member(json, '{', "schema", "container-remux-v1");
  core::append_string_member(json, "status", status);
  core::append_string_member(json, "container", output_container_name(container));
  if (!sample_entry.empty()) core::append_string_member(json, "video_sample_entry", sample_entry);
  core::append_bool_member(json, "smart_copy", true);
  core::append_unsigned_member(json, "streams", v.streams);
  core::append_unsigned_member(json, "chapters", v.chapters);
  core::append_bool_member(json, "validation_read_complete", v.read_complete);
  core::append_integer_member(json, "validation_read_error", v.read_error);
  core::append_integer_member(json, "validation_io_error", v.io_error);
  core::append_bool_member(json, "requested_chapters_match", v.requested_chapters_match);
  core::append_raw_member(json, "first_timing_violation", violation_json(v.first_timing_violation));
  // Tells whether the container keeps chapters, not whether they matched; requested_chapters_match
  // carries that.
  core::append_string_member(json, "chapter_policy", v.chapters_preserved ? "preserve" : "container-does-not-support");
  core::append_unsigned_member(json, "packet_count_mismatches", v.packet_count_mismatches);
  core::append_unsigned_member(json, "allowed_packet_rechunks", v.allowed_packet_rechunks);
  core::append_unsigned_member(json, "pcm_sample_mismatches", v.pcm_sample_mismatches);
  core::append_unsigned_member(json, "bitstream_audio_payload_mismatches", v.bitstream_audio_payload_mismatches);
  core::append_unsigned_member(json, "private_subtitle_payload_mismatches", v.private_subtitle_payload_mismatches);
  core::append_unsigned_member(json, "broadcast_payload_mismatches", v.broadcast_payload_mismatches);
  core::append_unsigned_member(json, "broadcast_metadata_mismatches", v.broadcast_metadata_mismatches);
  core::append_unsigned_member(json, "broadcast_timing_mismatches", v.broadcast_timing_mismatches);
  core::append_unsigned_member(json, "subtitle_streams_converted", v.subtitle_streams_converted);
  core::append_unsigned_member(json, "subtitle_packets_converted", v.subtitle_packets_converted);
  core::append_unsigned_member(json, "attachments_dropped", v.attachments_dropped);
  core::append_unsigned_member(json, "timing_violations", v.timing_violations);
  core::append_unsigned_member(json, "hvc1_in_band_parameter_sets", v.hvc1_in_band_parameter_sets);
  core::append_unsigned_member(json, "hvc1_packet_parse_failures", v.hvc1_packet_parse_failures);
  core::append_unsigned_member(json, "hvc1_configuration_failures", v.hvc1_configuration_failures);
  core::append_unsigned_member(json, "tolerated_mpeg12_boundary_dts_regressions",
                               v.tolerated_mpeg12_boundary_dts_regressions);
  core::append_unsigned_member(json, "metadata_requested", v.metadata_requested);
  core::append_unsigned_member(json, "metadata_matched", v.metadata_matched);
  core::append_unsigned_member(json, "programs", v.programs);
  // These three ids hold -1 until a value is set, so they need the signed append.
  core::append_integer_member(json, "service_id", v.service_id);
  core::append_integer_member(json, "pmt_pid", v.pmt_pid);
  core::append_integer_member(json, "pcr_pid", v.pcr_pid);
  // Tests the counter and not the status, so the reason appears whichever status was passed in.
  if (v.broadcast_timing_mismatches > 0) core::append_string_member(json, "reason", kBroadcastTimingReason);
  core::append_bool_member(json, "stream_match", v.stream_match);
  core::append_raw_member(json, "expected_codecs", codec_array(v.expected_codecs));
  core::append_raw_member(json, "actual_codecs", codec_array(v.actual_codecs));
  if (v.transport) {
    core::append_integer_member(json, "transport_stream_id", v.transport->transport_stream_id);
    core::append_integer_member(json, "original_network_id", v.transport->original_network_id);
    core::append_integer_member(json, "elementary_start_pid", v.transport->start_pid);
    core::append_integer_member(json, "mux_rate", v.transport->mux_rate);
  }
  if (!detail.empty()) core::append_string_member(json, "detail", detail);
  json += '}';
  return json;
}

}  // namespace

// Sets no status: the report's default of failed is what makes to_json treat the result as a
// refusal, so changing that default would change every refusal built here.
ContainerRemuxReport unsupported_report(std::string_view reason, std::string_view detail) {
  ContainerRemuxReport report;
  report.reason = reason;
  report.detail = detail;
  return report;
}

std::string to_json(const ContainerRemuxReport& report) {
  // This test comes first because failed stands for a refusal, and any validation in the report is
  // then left out. A read-back with a status that is neither failed nor passed reaches the next
  // branch and prints FAILED VALIDATION.
  if (report.status == core::StepStatus::failed) {
    std::string json = "{\"schema\":\"container-remux-v1\",\"status\":\"FAILED\",\"reason\":\"" +
                       core::json_escape(report.reason) + "\"";
    if (!report.detail.empty()) json += ",\"detail\":" + core::json_quote(report.detail);
    return json + "}";
  }
  if (report.validation) {
    return validated_json(report.passed() ? "PASSED" : "FAILED VALIDATION", report.container, *report.validation,
                          report.detail, report.video_sample_entry);
  }
  // The object stays open here so that the sample entry can still be added; the return below
  // closes it.
  std::string json = std::string("{\"schema\":\"container-remux-v1\",\"status\":\"PASSED\",\"container\":\"") +
                     output_container_name(report.container) + "\"";
  if (!report.video_sample_entry.empty()) core::append_string_member(json, "video_sample_entry", report.video_sample_entry);
  return json + ",\"smart_copy\":true,\"file_validation\":\"NOT_REQUESTED\",\"write_checks\":\"PASSED\"}";
}

namespace {

// Plain-text counterpart of codec_array, without quotes or escaping. An empty list becomes "no
// streams" so that the sentence built around it still reads.
std::string codec_list(const std::vector<AVCodecID>& codecs) {
  std::string text;
  for (std::size_t i = 0; i < codecs.size(); ++i) text += (i > 0 ? ", " : "") + codec_name(codecs[i]);
  return text.empty() ? "no streams" : text;
}

}  // namespace

std::string remux_failure_cause(const ContainerRemuxReport& report) {
  if (report.passed()) return {};
  // Only the reason is returned; a refusal's detail is not part of the cause.
  if (!report.validation) return report.reason.empty() ? "the container writer failed" : report.reason;
  const RemuxValidation& v = *report.validation;
  // The order of the checks decides which fault is named when several apply: with differing codec
  // lists and three packet mismatches, only the codec lists are reported. Moving a check changes
  // the sentence for such files.
  if (!v.stream_match) {
    return "the written file reads back as " + codec_list(v.actual_codecs) + " where " + codec_list(v.expected_codecs) +
           " was written";
  }
  if (!v.read_complete) return "the written file does not read back to its end";
  if (v.first_timing_violation) {
    return "decode times go back in written stream " + std::to_string(v.first_timing_violation->stream) +
           " at packet " + std::to_string(v.first_timing_violation->packet);
  }
  if (v.broadcast_timing_mismatches > 0) return kBroadcastTimingReason;
  // allowed_packet_rechunks is not tested, so rechunking alone does not lead to this sentence.
  if (v.packet_count_mismatches > 0 || v.pcm_sample_mismatches > 0 || v.bitstream_audio_payload_mismatches > 0 ||
      v.private_subtitle_payload_mismatches > 0 || v.broadcast_payload_mismatches > 0) {
    return "the written packets read back differ from the copied ones";
  }
  if (!v.requested_chapters_match) return "the written chapters differ from the edit's";
  // Metadata is compared by count: 5 requested and 4 matched is a difference, 0 and 0 is not.
  if (v.metadata_matched < v.metadata_requested || v.broadcast_metadata_mismatches > 0) {
    return "the written metadata differs from what was asked for";
  }
  // Findings without a sentence of their own end here, such as hvc1 packet parse failures.
  return "the written file failed its read-back audit";
}

}  // namespace veltrane::media::convert
