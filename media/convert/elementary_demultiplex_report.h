#pragma once
// The "elementary-demultiplex-v1" report as a value; a carrier output answers
// with the Dolby E bridge's report instead.

#include <cstdint>
#include <optional>
#include <string>

#include "core/step_outcome.h"
#include "media/convert/container_remux_report.h"
#include "media/convert/dolby_e_bridge_report.h"

namespace veltrane::media::convert {

struct ElementaryDemultiplexReport {
  core::StepStatus status = core::StepStatus::failed;
  std::optional<ContainerRemuxReport> refusal;  // refused or stopped before the read-back
  std::optional<DolbyEBridgeReport> bridge;     // a carrier output's restore
  std::uint64_t outputs = 0;
  std::uint64_t skipped_streams = 0;
  std::uint64_t packets = 0;  // read back from every output

  bool passed() const { return status == core::StepStatus::passed; }
};

std::string to_json(const ElementaryDemultiplexReport& report);

}  // namespace veltrane::media::convert
