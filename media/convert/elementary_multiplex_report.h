#pragma once
// The "elementary-multiplex-v1" report as a value.

#include <cstdint>
#include <optional>
#include <string>

#include "core/step_outcome.h"
#include "media/convert/container_remux_report.h"
#include "media/convert/output_container.h"

namespace veltrane::media::convert {

struct ElementaryMultiplexReport {
  core::StepStatus status = core::StepStatus::failed;
  std::optional<ContainerRemuxReport> refusal;  // refused or stopped before the read-back
  OutputContainer container = OutputContainer::unsupported;
  std::uint64_t inputs = 0;
  std::uint64_t streams = 0;  // read back
  std::uint64_t packets = 0;  // written
  std::uint64_t timing_violations = 0;
  std::uint64_t hvc1_in_band_parameter_sets = 0;
  std::uint64_t hvc1_packet_parse_failures = 0;
  std::string detail;  // a failed read-back: the first check that failed, as a sentence

  bool passed() const { return status == core::StepStatus::passed; }
};

// The refusal's "container-remux-v1" form, else the multiplex's own report.
std::string to_json(const ElementaryMultiplexReport& report);

}  // namespace veltrane::media::convert
