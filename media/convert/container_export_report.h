#pragma once
// The report of a whole-file or selected-stream export into any container, as
// a value: which route the export took and the reports of its steps.

#include <optional>
#include <string>

#include "core/step_outcome.h"
#include "media/convert/container_remux_report.h"
#include "media/convert/elementary_demultiplex_report.h"
#include "media/convert/output_container.h"

namespace veltrane::media::convert {

enum class ContainerExportRoute {
  refused,         // refused before any copy: `remux` holds the refusal
  matroska,        // the Matroska copy wrote the output: `copy`
  teletext_remux,  // the remux wrote a transport stream straight from the source: `remux`
  stage_failed,    // the Matroska stage failed: `copy`
  two_step,        // `copy` staged, then `remux` or `demultiplex` wrote the output
};

struct ContainerExportReport {
  core::StepStatus status = core::StepStatus::failed;
  ContainerExportRoute route = ContainerExportRoute::refused;
  OutputContainer container = OutputContainer::unsupported;
  core::StepOutcome copy;                                  // the Matroska copy (the output or the stage)
  std::string detail;  // with a failed stage: its cause (which file, and why), from the stage's values
  std::optional<ContainerRemuxReport> remux;               // the remux's report, or the refusal
  std::optional<ElementaryDemultiplexReport> demultiplex;  // an elementary output's second step

  bool passed() const { return status == core::StepStatus::passed; }
};

// The copy's own report for a Matroska output, the remux's for the teletext
// route and refusals, "container-export-v1" for the two-step route (or its
// stage-failure form).
std::string to_json(const ContainerExportReport& report);

}  // namespace veltrane::media::convert
