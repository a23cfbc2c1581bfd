/*
 * Picks one reason and detail out of a delivery report, and cause_members turns the pair into JSON
 * members. Each line_cause overload returns an empty pair for a passed report; otherwise it takes
 * the report's own words, those of a nested report through another overload, or a fixed sentence.
 */
#include "worker/line_cause.h"

#include "core/report_members.h"

namespace veltrane::worker {

LineCause line_cause(const media::convert::ContainerRemuxReport& report) {
  if (report.passed()) return {};
  return {report.reason.empty() ? media::convert::remux_failure_cause(report) : report.reason, report.detail};
}

// The route decides which nested report is asked; where none answers, the copy's reason is used.
LineCause line_cause(const media::convert::ContainerExportReport& report) {
  using media::convert::ContainerExportRoute;
  if (report.passed()) return {};
  switch (report.route) {
    case ContainerExportRoute::refused:
    case ContainerExportRoute::teletext_remux:
      if (report.remux) return line_cause(*report.remux);
      break;
    case ContainerExportRoute::matroska:
    case ContainerExportRoute::stage_failed:
      break;
    case ContainerExportRoute::two_step:
      // The stage passed when its copy did; the step after it failed.
      if (report.copy.passed()) {
        // The remux is asked before the demultiplex, so its cause wins when both failed.
        if (report.remux && !report.remux->passed()) return line_cause(*report.remux);
        if (report.demultiplex && !report.demultiplex->passed()) return line_cause(*report.demultiplex);
      }
      break;
  }
  // The reason is the copy's, but the report's own detail goes before the copy's.
  return {report.copy.reason, report.detail.empty() ? report.copy.detail : report.detail};
}

LineCause line_cause(const media::convert::ElementaryDemultiplexReport& report) {
  if (report.passed()) return {};
  if (report.refusal) return line_cause(*report.refusal);
  return {"the written streams failed their read-back audit", {}};
}

LineCause line_cause(const media::convert::ElementaryMultiplexReport& report) {
  if (report.passed()) return {};
  if (report.refusal) return line_cause(*report.refusal);
  return {"the written file failed its read-back audit", report.detail};
}

LineCause line_cause(const media::range::RangeExportReport& report) {
  if (report.passed()) return {};
  if (!report.reason.empty()) return {report.reason, report.detail};
  // A failed piece, join or mux: the first failed step's own cause.
  for (const core::StepOutcome& step : report.steps) {
    // A failed step without a reason is passed over, so a later one that has words can still
    // supply the cause.
    if (!step.passed() && !step.reason.empty()) return {step.reason, step.detail};
  }
  return {};
}

LineCause line_cause(const core::StepOutcome& outcome) {
  if (outcome.passed()) return {};
  return {outcome.reason, outcome.detail};
}

std::string cause_members(const LineCause& cause) {
  std::string members;
  // Each member brings its own leading comma, so the result must follow an existing member; an
  // empty cause adds nothing.
  if (!cause.reason.empty()) core::append_string_member(members, "reason", cause.reason);
  if (!cause.detail.empty()) core::append_string_member(members, "detail", cause.detail);
  return members;
}

}  // namespace veltrane::worker
