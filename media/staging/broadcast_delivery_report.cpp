/*
 * Serialises a delivery report to JSON, where success outranks a multiplexer outcome and that
 * outranks the error text.
 */
#include "media/staging/broadcast_delivery_report.h"

#include "core/json_text.h"

namespace veltrane::media::staging {

std::string to_json(const BroadcastDeliveryReport& report) {
  if (report.passed) {
    return "{\"schema\":\"broadcast-edit-delivery-v1\",\"status\":\"PASSED\",\"teletext_streams\":" +
           std::to_string(report.teletext_streams) + "}";
  }
  if (report.multiplex) return core::to_json(*report.multiplex);
  // Escaped because a bare quote in the message would end the JSON string early.
  return "{\"status\":\"FAILED\",\"error\":\"" + core::json_escape(report.error) + "\"}";
}

}  // namespace veltrane::media::staging
