#pragma once
// Why a delivery did not pass, set at the top of its mode's line beside the
// status, so a reader of the line finds the cause and the way out without
// walking the nested reports. Taken from the reports' own values.

#include <string>

#include "core/step_outcome.h"
#include "media/convert/container_export_report.h"
#include "media/convert/container_remux_report.h"
#include "media/convert/elementary_demultiplex_report.h"
#include "media/convert/elementary_multiplex_report.h"
#include "media/range/range_export_report.h"

namespace veltrane::worker {

struct LineCause {
  std::string reason;  // the step's own reason
  std::string detail;  // the sentence naming the file, the cause and the way out; empty when the reason says it
};

LineCause line_cause(const media::convert::ContainerRemuxReport& report);
LineCause line_cause(const media::convert::ContainerExportReport& report);
LineCause line_cause(const media::convert::ElementaryDemultiplexReport& report);
LineCause line_cause(const media::convert::ElementaryMultiplexReport& report);
LineCause line_cause(const media::range::RangeExportReport& report);
// A step kept as an outcome (the edit export's): its own reason and detail.
LineCause line_cause(const core::StepOutcome& outcome);

// `,"reason":...` and `,"detail":...` for the members that are not empty.
std::string cause_members(const LineCause& cause);

}  // namespace veltrane::worker
