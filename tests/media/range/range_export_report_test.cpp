// The range export's writer: every shape of the report, with the steps it
// embeds written as escaped strings.

#include "media/range/range_export_report.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace veltrane;

namespace media = veltrane::media;
namespace core = veltrane::core;

namespace {

// Leaves the status at its default, which the writer prints as FAILED. The order of steps matters:
// the first is written as detail, and a join writes the second as join_detail.
media::range::RangeExportReport failure(media::range::RangeFailureDetail detail, std::string phase,
                                        std::vector<core::StepOutcome> steps) {
  media::range::RangeExportReport report;
  report.phase = std::move(phase);
  report.failure = detail;
  report.steps = std::move(steps);
  return report;
}

TEST(RangeExportReport, WritesEachShape) {
  // The quotes in this message show the two levels of escaping: once where the message is the
  // reason, twice where the whole step is embedded as a string.
  const core::StepOutcome step = core::error_step("step \"x\"");
  media::range::RangeExportReport segment =
      failure(media::range::RangeFailureDetail::segment, "smart-render-segment", {step});
  segment.failed_piece = {10, 20, true};
  // Written as copy_detail beside the failed step, while the reason still comes from the step
  // itself.
  segment.copy_step = core::error_step("one or both edit boundaries require smart rendering");
  // Once the detail is simulated_full_disk, the phase and reason given here no longer appear in
  // the text, and the schema is v1 instead of v2.
  media::range::RangeExportReport full_disk = media::range::range_export_failure("", "simulated full disk");
  full_disk.failure = media::range::RangeFailureDetail::simulated_full_disk;
  full_disk.partial_removed = true;
  media::range::RangeExportReport packet_copy;
  // No failure detail is set, so the status and render mode alone lead to the frame range and the
  // packet audit's validation text.
  packet_copy.status = core::StepStatus::failed_validation;
  packet_copy.first_frame = 5;
  packet_copy.end_frame = 9;
  packet_copy.render_mode = media::range::RangeRenderMode::packet_copy;

  // Shared by the four v2 cases with status FAILED; the last two rows differ in schema or status
  // and spell out their own opening.
  const std::string head = R"({"schema":"export-range-report-v2","status":"FAILED",)";
  const std::string step_text = R"("{\"error\":\"step \\\"x\\\"\"}")";
  // Texts are compared whole, so key order and spacing count too. In the join row the default
  // StepOutcome still writes its key, with an empty string.
  const struct {
    const char* name;
    media::range::RangeExportReport report;
    std::string text;
  } cases[] = {
      {"reason", media::range::range_export_failure("prepare", "output is not a regular file"),
       head + R"("phase":"prepare","reason":"output is not a regular file"})"},
      {"segment", segment,
       head + R"("phase":"smart-render-segment","segment_first":10,"segment_end":20,)" +
           R"("segment_mode":"encode","detail":)" + step_text +
           R"(,"copy_detail":"{\"error\":\"one or both edit boundaries require smart rendering\"}",)" +
           R"("reason":"step \"x\""})"},
      {"join", failure(media::range::RangeFailureDetail::join, "smart-render-join", {step, core::StepOutcome{}}),
       head + R"("phase":"smart-render-join","detail":)" + step_text + R"(,"join_detail":""})"},
      {"mux", failure(media::range::RangeFailureDetail::mux, "smart-render-mux", {step}),
       head + R"("phase":"smart-render-mux","detail":)" + step_text + "}"},
      {"full disk", full_disk,
       R"({"schema":"export-range-report-v1","status":"FAILED","validation":"simulated-full-disk",)"
       R"("partial_removed":true})"},
      {"packet copy", packet_copy,
       R"({"schema":"export-range-report-v2","status":"FAILED VALIDATION","first_frame":5,"end_frame":9,)"
       R"("render_mode":"packet-copy","validation":"range-packet-audit-failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(c.report), c.text);
  }
}

}  // namespace
