#pragma once
// What the teletext delivery of a broadcast edit returns, as values, and its
// one writer.

#include <cstddef>
#include <optional>
#include <string>

#include "core/step_outcome.h"

namespace veltrane::media::staging {

struct BroadcastDeliveryReport {
  bool passed = false;
  std::string error;  // a failure of the delivery's own
  // The multiplexer's outcome when it did not pass; its report is the delivery's.
  std::optional<core::StepOutcome> multiplex;
  std::size_t teletext_streams = 0;
};

// "broadcast-edit-delivery-v1" on success, the multiplexer's report unchanged
// when that did not pass, else {"status":"FAILED","error":...}.
std::string to_json(const BroadcastDeliveryReport& report);

}  // namespace veltrane::media::staging
