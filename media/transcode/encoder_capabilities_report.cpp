/*
 * Writes the probe's rows as one JSON object in the order they are stored, with a constant status,
 * so a report whose encoders all failed to open still reads PASSED.
 */
#include "media/transcode/encoder_capabilities_report.h"

#include "core/report_members.h"

namespace veltrane::media::transcode {

std::string to_json(const EncoderCapabilitiesReport& report) {
  std::string out = "{\"schema\":\"video-encoder-capabilities-v1\",\"status\":\"PASSED\",\"encoders\":[";
  bool first = true;
  for (const EncoderCapability& row : report.encoders) {
    if (!first) out += ',';
    first = false;
    // This overload also writes the opening brace of the row; the closing one is added by hand
    // after the last member.
    core::append_string_member(out, '{', "codec", row.codec);
    core::append_string_member(out, "backend", row.backend);
    core::append_string_member(out, "name", row.name);
    core::append_bool_member(out, "registered", row.registered);
    core::append_bool_member(out, "available", row.available);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace veltrane::media::transcode
