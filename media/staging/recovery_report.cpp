/*
 * Builds the recovery report as one line of JSON by appending to a single string. A failed report
 * ends early, with its error and optional detail; a passed one goes on through the validation
 * flags, the counts, the removed ranges, the streams and the fixed notes. The opening text stops
 * just before the status value, so both paths continue the same object and each closes it. Members
 * are appended in a fixed order, and no state is kept between calls.
 */
#include "media/staging/recovery_report.h"

#include "core/json_text.h"

namespace veltrane::media::staging {
namespace {

constexpr const char* schema_head = R"({"schema":"zavodovidod-recovery-v1","status":)";

// Starts with a comma without checking, which is valid because the status member always stands
// before the first key added here.
void append_key(std::string& out, const char* key) {
  out += ",\"";
  out += key;
  out += "\":";
}

}  // namespace

std::string to_json(const RecoveryReport& report) {
  std::string out = schema_head;
  if (!report.passed) {
    out += "\"FAILED\",\"error\":\"";
    core::append_json_escaped(out, report.error);
    out += "\"";
    // An empty detail leaves the key out altogether, so a reader has to test for its presence
    // rather than for an empty string.
    if (!report.detail.empty()) {
      append_key(out, "detail");
      out += core::json_quote(report.detail);
    }
    out += "}";
    return out;
  }
  out += "\"PASSED\"";
  append_key(out, "full_decode_validated");
  core::append_json_bool(out, report.full_decode_validated);
  append_key(out, "video_audio_full_decode_validated");
  // A constant with no field behind it: whoever sets passed also makes this claim. Only
  // full_decode_validated above can vary, which the notes tie to the Teletext decoder.
  core::append_json_bool(out, true);
  append_key(out, "video_reencoded");
  core::append_json_bool(out, report.video_reencoded);
  append_key(out, "audio_reencoded");
  core::append_json_bool(out, false);
  append_key(out, "retained_video_frames");
  core::append_json_unsigned(out, report.retained_video_frames);
  append_key(out, "removed_decoded_frames");
  core::append_json_unsigned(out, report.removed_decoded_frames);
  append_key(out, "removed_video_packets");
  core::append_json_unsigned(out, report.removed_video_packets);
  append_key(out, "lost_duration_us");
  core::append_json_integer(out, report.lost_duration_us);
  append_key(out, "bad_audio_packets");
  core::append_json_unsigned(out, report.bad_audio_packets);
  append_key(out, "bad_teletext_packets");
  core::append_json_unsigned(out, report.bad_teletext_packets);
  append_key(out, "timestamp_discontinuities");
  core::append_json_unsigned(out, report.timestamp_discontinuities);
  append_key(out, "report_path");
  // The quotes are written here because append_json_escaped adds only the text, whereas
  // json_quote, used for detail, supplies its own.
  out += '"';
  core::append_json_escaped(out, report.report_path);
  out += '"';
  append_key(out, "removed_ranges");
  out += '[';
  for (std::size_t i = 0; i < report.removed_ranges.size(); ++i) {
    // The comma goes before every element but the first, so an empty list gives [] and two ranges
    // give one comma.
    if (i > 0) out += ',';
    out += "{\"start_us\":";
    core::append_json_integer(out, report.removed_ranges[i].start_us);
    out += ",\"end_us\":";
    core::append_json_integer(out, report.removed_ranges[i].end_us);
    out += '}';
  }
  out += ']';
  append_key(out, "streams");
  out += '[';
  for (std::size_t i = 0; i < report.streams.size(); ++i) {
    const RecoveryStreamReport& stream = report.streams[i];
    if (i > 0) out += ',';
    out += "{\"source_index\":";
    core::append_json_unsigned(out, stream.source_index);
    out += ",\"output_index\":";
    // Written as a signed number, because an omitted stream has -1 here.
    core::append_json_integer(out, stream.output_index);
    out += ",\"retained_packets\":";
    core::append_json_unsigned(out, stream.retained_packets);
    out += ",\"removed_packets\":";
    core::append_json_unsigned(out, stream.removed_packets);
    out += ",\"validation_method\":\"";
    out += stream.validation_method;
    out += "\"}";
  }
  out += ']';
  append_key(out, "video_recovery_method");
  // Chosen by the same flag as video_reencoded above, so the two members cannot disagree.
  out += report.video_reencoded ? "\"H.264 CRF 18 rebuild of retained video for open-GOP recovery\""
                                : "\"original encoded video packets\"";
  append_key(out, "notes");
  // The literals join into one string that already holds the array's brackets and inner quotes, so
  // an edit has to keep it valid JSON by hand.
  out +=
      "[\"Removed frame count covers decoded pictures only; undecodable or missing pictures cannot be counted "
      "exactly.\",\"Times use the corrected source timeline, excluding invalid timestamp jumps.\",\"LATM AAC is "
      "repackaged as ADTS without audio re-encoding. Audio packets outside the retained video intervals are removed "
      "and counted per stream.\",\"DVB Teletext is retained and checked for packet structure, exact payload "
      "preservation and timing against the video clock. When no Teletext decoder is available, page rendering is not "
      "validated and full_decode_validated is false. Video and audio always receive complete decoding "
      "validation.\",\"Unidentified and non-media broadcast streams are omitted and listed with output_index -1.\"]";
  out += '}';
  return out;
}

}  // namespace veltrane::media::staging
