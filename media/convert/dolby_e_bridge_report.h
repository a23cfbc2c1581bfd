#pragma once
// The "dolby-e-s337m-bridge-v1" report of a Dolby E carrier restore as a value.

#include <cstdint>
#include <optional>
#include <string>

#include "core/step_outcome.h"
#include "media/convert/container_remux_report.h"

namespace veltrane::media::convert {

struct DolbyEBridgeReport {
  core::StepStatus status = core::StepStatus::failed;
  std::optional<ContainerRemuxReport> refusal;  // the restore refused or stopped
  std::uint64_t packets = 0;
  std::uint64_t payload_bytes = 0;
  bool payload_hash_match = false;
  bool carrier_parsed = false;  // the written carrier read back as 16-bit bursts

  bool passed() const { return status == core::StepStatus::passed; }
};

// The refusal's "container-remux-v1" form, else the bridge's own report.
std::string to_json(const DolbyEBridgeReport& report);

}  // namespace veltrane::media::convert
