/*
 * Pins the JSON that an edit export answers with, whether it failed or passed. Failure reports
 * carry a reason, the range and stream arrays and, where given, a detail and a cause; passed
 * reports come in a per-range, a complete-source and a short broadcast form built from a
 * PassedEditExport and the reports of its steps. Those step reports are JSON text placed inside
 * the outer object as they stand, so most tests parse the result again and compare its keys in
 * order, while others compare the exact text. The audit sentences, the range reports and the mode
 * words are checked on their own.
 */
#include "media/export/edit_export_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/export/delivered_audio_span_report.h"
#include "media/export/delivered_picture_audit_report.h"
#include "tests/support/json_document.h"

namespace veltrane::media {
namespace {

using test::parse_json_or_throw;
using Keys = std::vector<std::string>;

// Empty lists still give "[]", so a reader finds an array under these keys in each case. The
// second range ends at the largest unsigned 64-bit value, which has to appear with all its digits:
// a signed or floating-point conversion would change it.
TEST(EditExportReport, ArraysAreWrittenCompactly) {
  EXPECT_EQ(exporting::range_array({}), "[]");
  EXPECT_EQ(exporting::range_array({{0, 1}}), R"([{"first_frame":0,"end_frame_exclusive":1}])");
  EXPECT_EQ(
      exporting::range_array({{0, 1}, {5, 18446744073709551615ull}}),
      R"([{"first_frame":0,"end_frame_exclusive":1},{"first_frame":5,"end_frame_exclusive":18446744073709551615}])");
  EXPECT_EQ(exporting::stream_array({}), "[]");
  EXPECT_EQ(exporting::stream_array({0, 3, 12}), "[0,3,12]");
}

// Each reason goes through failure_report and back through the parser, so a missed escape shows
// either as a parse error or as a changed text. The last two entries matter most here: they hold
// quotation marks, backslashes, a newline, a tab and the control character 1, none of which may
// stand unescaped in that form inside a JSON string.
TEST(EditExportReport, EveryFailureReasonIsWrittenAsValidJson) {
  const std::vector<std::string> reasons = {
      "input and output paths are identical",
      "Cannot inspect source for intelligent profile limits",
      "Cannot resolve intelligent profile video limits",
      "source is empty or all frames are cut",
      "The recording contains a damaged video frame at frame 12. Cut out the damaged section, or use ZavodOvidod "
      "Fix with damaged-recording recovery before exporting.",
      "Teletext editing with frame-rate conversion is unsupported; retain source frame rate or deselect teletext",
      "Complete broadcast copy failed",
      "Cannot inspect selected streams",
      "Invalid selected stream",
      "all source frames are cut",
      "unsupported output extension",
      "chapter timing could not be resolved",
      "complete-source export failed",
      "Cannot inspect fade timing",
      "No video for fade timing",
      "Exact fade timestamps unavailable",
      "kept-range export failed",
      "stream selection failed",
      "single kept segment staging failed",
      "kept segment join failed",
      "audio synchronization adjustment failed",
      "audio profile transform failed",
      "container delivery or destination replacement failed",
      "network output folder is unavailable",
      "network output is not an accessible regular file",
      "network output replacement failed",
      "Cannot create workspace; destination unchanged",
      // Error texts of the staged inputs come from outside and are escaped here.
      R"(subtitle track "eng" at C:\media\in.ts is unreadable)",
      "line one\nline two\ttab \x01 control",
  };
  const std::vector<exporting::FrameRange> removed{{0, 10}};
  const std::vector<exporting::FrameRange> kept{{10, 40}};
  for (const std::string& reason : reasons) {
    const core::StepOutcome failed = exporting::failure_report(reason, removed, kept, {0, 1});
    const auto json = parse_json_or_throw(failed.report);
    // The key list is compared whole, so "detail" and "cause" have to be absent when none was
    // given, not present and empty.
    EXPECT_EQ(json.keys(), (Keys{"schema", "status", "reason", "removed_ranges", "kept_ranges", "selected_streams"}));
    EXPECT_EQ(json["schema"].text, "edit-export-v1");
    EXPECT_EQ(json["status"].text, "FAILED");
    EXPECT_EQ(json["reason"].text, reason);
    // Without a cause of its own the reason is the whole sentence.
    EXPECT_FALSE(failed.passed());
    // The outcome carries the reason in its unescaped form; only the report text is escaped.
    EXPECT_EQ(failed.reason, reason);
    EXPECT_EQ(failed.detail, reason);
  }
  // The exact text fixes what the parsed comparison cannot see: no spaces, and empty arrays
  // written out.
  const std::string plain = exporting::failure_report("kept segment join failed", {}, {}, {}).report;
  EXPECT_EQ(plain, R"({"schema":"edit-export-v1","status":"FAILED","reason":"kept segment join failed",)"
                   R"("removed_ranges":[],"kept_ranges":[],"selected_streams":[]})");
}

TEST(EditExportReport, ACauseIsTheFailuresDetail) {
  // Two different things are called detail here. The fifth argument is JSON that becomes the
  // report's "detail" object; the sixth is the cause, written under "cause" and also returned as
  // the detail of the outcome, while its reason stays the fixed sentence.
  const core::StepOutcome failed = exporting::failure_report(
      "unsupported output extension", {}, {}, {}, R"({"phase":"x"})", "output a.webm: the extension .webm ...");
  const auto json = parse_json_or_throw(failed.report);
  EXPECT_EQ(failed.reason, json["reason"].text);
  EXPECT_EQ(failed.detail, json["cause"].text);
  EXPECT_EQ(json["detail"]["phase"].text, "x");
}

// The audits' failures in a sentence from their values: where the audio ends
// against its video, what the pictures hold, and that nothing was delivered.
TEST(EditExportReport, AuditFailuresSayWhatTheyFound) {
  // The audio ends 3640000 - 3605000 = 35000 microseconds after the video, beyond the tolerance of
  // 16032, which the sentence rounds to 16.0 ms.
  exporting::DeliveredAudioSpan late;
  late.checked = true;
  late.video_end_us = 3605000;
  late.audio_end_us = 3640000;
  late.tolerance_us = 16032;
  late.audio_stream = 1;
  // Copies the late span, so its ends are still 35 ms apart; once drifted is set, the sentence
  // speaks of the drift instead. The drift is negative here and is told as a distance, 40.0 ms.
  exporting::DeliveredAudioSpan drifting = late;
  drifting.drifted = true;
  drifting.drift_us = -40000;
  // An error alone, with no measured values, has to give the sentence that the check could not be
  // made.
  exporting::DeliveredAudioSpan unread;
  unread.error = "delivered file cut.mp4 does not open";
  // Two findings at once, a missing picture (89 for 90) and two copied pictures that differ, share
  // one sentence.
  exporting::DeliveredPictureAudit pictures;
  pictures.expected_pictures = 90;
  pictures.pictures = 89;
  pictures.copied_mismatches = 2;
  pictures.first_failed_picture = 14;
  const struct {
    std::string sentence;
    std::string says;
  } cases[] = {
      {exporting::audio_span_failure_cause(late), "audio stream 1 of the file written ends at 3.640 s and its video at 3.605 s: more than 16.0 ms"},
      {exporting::audio_span_failure_cause(drifting),
       "audio stream 1 of the file written, played sample after sample, strays 40.0 ms from its timestamps, more than "
       "the 16.0 ms allowed"},
      {exporting::audio_span_failure_cause(unread), "could not be checked: delivered file cut.mp4 does not open"},
      {exporting::picture_audit_failure_cause(pictures),
       "the file written holds 89 pictures where the edit keeps 90, 2 copied pictures that are not their source pictures, the first at its picture 14"},
  };
  // The finding may stand anywhere in the sentence, but the assurance about the destination has to
  // close it.
  for (const auto& c : cases) {
    EXPECT_NE(c.sentence.find(c.says), std::string::npos) << c.sentence;
    EXPECT_TRUE(c.sentence.ends_with("; nothing was delivered and the destination is as it was")) << c.sentence;
  }
}

TEST(EditExportReport, ADetailIsInsertedAsItStands) {
  // The join report holds quotation marks of its own. Escaping it like a reason would turn the
  // object into a string, so it is inserted raw, and the caller has to pass valid JSON.
  const std::string join = R"({"schema":"join-report-v1","status":"FAILED","reason":"x"})";
  const std::string text = exporting::failure_report("kept segment join failed", {{1, 2}}, {{0, 1}}, {4}, join).report;
  EXPECT_TRUE(text.ends_with(R"("selected_streams":[4],"detail":)" + join + "}")) << text;
  EXPECT_EQ(parse_json_or_throw(text).keys().back(), "detail");
  // When the complete-source export and its fallback both fail, the two reports are nested side by
  // side under one phase, ready to be passed on as a detail.
  const std::string both =
      exporting::complete_source_failure_detail(R"({"status":"FAILED","a":1})", R"({"status":"FAILED"})");
  EXPECT_EQ(both, R"({"phase":"complete-source","initial_export_report":{"status":"FAILED","a":1},)"
                  R"("fallback_report":{"status":"FAILED"}})");
}

// A result of 100 frames with [10, 20) cut out, shared by the passed forms. The reports that a run
// may or may not produce are left unset, so each test adds the ones whose keys it expects; the
// negative offset shows that the sign is kept.
exporting::PassedEditExport sample_result(exporting::EditExportMode mode) {
  exporting::PassedEditExport result;
  result.mode = mode;
  result.frame_count = 100;
  result.removed_ranges = {{10, 20}};
  result.requested_kept_ranges = {{0, 10}, {20, 100}};
  result.export_ranges = {{0, 10}, {20, 100}};
  result.selected_streams = {0, 1};
  result.audio_offset_ms = -40;
  return result;
}

TEST(EditExportReport, PerRangeFormListsItsKeysInOrderAndOnlyWhatRan) {
  const std::vector<std::string> segments = {R"({"status":"PASSED","n":1})", R"({"status":"PASSED","n":2})"};
  const std::string join = R"({"schema":"join-report-v1","status":"PASSED"})";

  exporting::PassedEditExport result = sample_result(exporting::EditExportMode::smart_render);
  // No rendering argument is passed, so the report says one range at a time and gives no reason
  // for it: "ranges_side_by_side" is 1 and "serial_rendering" is missing.
  std::string text = exporting::per_range_passed_report(
      result, {core::finished_step(true, segments[0]), core::finished_step(true, segments[1])}, join);
  auto json = parse_json_or_throw(text);
  EXPECT_EQ(json.keys(), (Keys{"schema", "status", "mode", "frame_count", "removed_ranges", "requested_kept_ranges",
                               "kept_ranges", "selected_streams", "audio_offset_ms", "lossless_timing_preparation",
                               "segment_reports", "join_report", "ranges_side_by_side"}));
  EXPECT_EQ(json["status"].text, "PASSED");
  EXPECT_NE(text.find(R"("mode":"smart_render","frame_count":100,)"), std::string::npos) << text;
  // Checked as text, since this shows that the segment reports are joined by commas in range order
  // and inserted unchanged.
  EXPECT_NE(text.find(R"("audio_offset_ms":-40,"lossless_timing_preparation":false,"segment_reports":[)" +
                      segments[0] + "," + segments[1] + R"(],"join_report":)" + join + R"(,"ranges_side_by_side":1})"),
            std::string::npos)
      << text;

  // From here the optional parts are switched on. The compatible mode alone brings the boundary
  // policy and the playback warning; the shift, profile and container reports each add a key once
  // they are set.
  result.mode = exporting::EditExportMode::smart_compatible;
  result.lossless_timing_preparation = true;
  result.audio_shift_report = R"({"status":"PASSED","shift":1})";
  result.audio_profile_report = R"({"schema":"audio-profile-v1","status":"PASSED"})";
  result.container_report = R"({"status":"PASSED","container":"mp4"})";
  // No segments at all still gives an empty array. The constant join report stands in where one
  // range needed no join and counts 1 input, and the last argument says why rendering was serial.
  text = exporting::per_range_passed_report(result, {}, exporting::single_range_join_report,
                                            {1, "one core is usable"});
  json = parse_json_or_throw(text);
  // The order is part of the form: the serial reason follows the range count, then come the policy
  // and the warning, and the reports of the later steps close the object in the order shift,
  // profile, container.
  EXPECT_EQ(json.keys(), (Keys{"schema", "status", "mode", "frame_count", "removed_ranges", "requested_kept_ranges",
                               "kept_ranges", "selected_streams", "audio_offset_ms", "lossless_timing_preparation",
                               "segment_reports", "join_report", "ranges_side_by_side", "serial_rendering",
                               "h264_boundary_policy", "playback_warning",
                               "audio_shift_report", "audio_profile_report", "container_report"}));
  EXPECT_EQ(json["h264_boundary_policy"].text, "software-player-recovery-points");
  EXPECT_EQ(json["playback_warning"].text,
            "Recovery-point joins may produce reference-management warnings; strict decoders and hardware players "
            "may reject the output. Check playback around cuts.");
  EXPECT_EQ(json["mode"].text, "smart_compatible");
  EXPECT_TRUE(json["lossless_timing_preparation"].boolean);
  EXPECT_TRUE(json["segment_reports"].items.empty());
  EXPECT_EQ(json["join_report"]["inputs"].integer(), 1);
  EXPECT_EQ(json["ranges_side_by_side"].integer(), 1);
  EXPECT_EQ(json["serial_rendering"].text, "one core is usable");
}

TEST(EditExportReport, CompleteSourceFormHasNoRangePlanOrBoundaryPolicy) {
  // Chosen with the compatible mode on purpose of contrast: the per-range form adds a boundary
  // policy for it, and this form has to leave it out.
  exporting::PassedEditExport result = sample_result(exporting::EditExportMode::smart_compatible);
  result.export_ranges = {{0, 100}};
  const std::string copy = R"({"schema":"export-report-v1","status":"PASSED"})";
  std::string text = exporting::complete_source_passed_report(result, copy);
  auto json = parse_json_or_throw(text);
  EXPECT_EQ(json.keys(), (Keys{"schema", "status", "mode", "frame_count", "removed_ranges", "kept_ranges",
                               "selected_streams", "audio_offset_ms", "lossless_timing_preparation",
                               "export_report"}));
  // The result still carries the cut [10, 20) from sample_result, yet this form writes no removed
  // ranges; the kept ones come from export_ranges.
  EXPECT_NE(text.find(R"("removed_ranges":[],"kept_ranges":[{"first_frame":0,"end_frame_exclusive":100}])"),
            std::string::npos);

  result.container_report = R"({"status":"PASSED"})";
  // The third argument is the report of a first copy that failed before this one passed. It goes
  // under "recovered_copy_failure", ahead of the container report.
  text = exporting::complete_source_passed_report(result, copy, R"({"status":"FAILED","first":true})");
  json = parse_json_or_throw(text);
  EXPECT_EQ(json.keys(), (Keys{"schema", "status", "mode", "frame_count", "removed_ranges", "kept_ranges",
                               "selected_streams", "audio_offset_ms", "lossless_timing_preparation",
                               "export_report", "recovered_copy_failure", "container_report"}));
  EXPECT_EQ(json["status"].text, "PASSED") << "a failed first attempt inside does not count";
}

TEST(EditExportReport, BroadcastCopyFormHasFourKeys) {
  // The short form leaves out the mode and the range and stream arrays; the container report is
  // the one nested step.
  EXPECT_EQ(
      exporting::broadcast_copy_passed_report(250, R"({"status":"PASSED"})"),
      R"({"schema":"edit-export-v1","status":"PASSED","frame_count":250,"container_report":{"status":"PASSED"}})");
}

TEST(EditExportReport, RangeReportsPassOnlyWhenTheirValidationsPassed) {
  const std::string good_text = R"({"schema":"boundary-validation-report-v1","status":"PASSED"})";
  const std::string copy_text = R"({"status":"PASSED"})";
  const core::StepOutcome good = core::finished_step(true, good_text);
  const core::StepOutcome copy = core::finished_step(true, copy_text);
  EXPECT_EQ(core::to_json(exporting::keyframe_copy_range_report(copy, good)),
            R"({"schema":"keyframe-copy-range-v1","status":"PASSED","copy_report":)" + copy_text +
                R"(,"validation_report":)" + good_text + "}");
  // A validation that did not run carries "FAILED VALIDATION" as its own status, so a range whose
  // copy passed is still not reported as passed.
  const auto failed =
      parse_json_or_throw(core::to_json(exporting::keyframe_copy_range_report(copy, exporting::validation_not_run())));
  EXPECT_EQ(failed["status"].text, "FAILED VALIDATION");
  EXPECT_EQ(failed["validation_report"]["status"].text, "FAILED VALIDATION");

  // Either validation alone is enough to fail the range, so each is left out once while the other
  // is good.
  const struct {
    core::StepOutcome boundary;
    core::StepOutcome streams;
    const char* status;
  } cases[] = {{good, good, "PASSED"},
               {good, exporting::validation_not_run(), "FAILED VALIDATION"},
               {exporting::validation_not_run(), good, "FAILED VALIDATION"}};
  for (const auto& c : cases) {
    // The encode and mux outcomes are errors in all three rows, and the first row still says
    // PASSED: the status of the range follows the two validations alone, and the other two reports
    // are only embedded.
    const auto json = parse_json_or_throw(core::to_json(exporting::full_transcode_range_report(
        core::error_step("x"), exporting::encode_stage_failed(), c.boundary, c.streams)));
    EXPECT_EQ(json.keys(), (Keys{"schema", "status", "encode_report", "mux_report", "boundary_validation",
                                 "stream_validation"}));
    EXPECT_EQ(json["schema"].text, "full-transcode-range-v1");
    EXPECT_EQ(json["status"].text, c.status);
    // An outcome that is just an error is written as an object with an "error" key, so it can be
    // nested like a full report.
    EXPECT_EQ(json["mux_report"]["error"].text, "encode stage failed");
  }
}

// These words are what the passed reports write under "mode", so changing one changes the report
// format. The comparison is by characters, since comparing the returned pointers would say nothing
// about the text.
TEST(EditExportMode, ModeWords) {
  EXPECT_STREQ(exporting::edit_export_mode_word(exporting::EditExportMode::smart_render), "smart_render");
  EXPECT_STREQ(exporting::edit_export_mode_word(exporting::EditExportMode::smart_compatible), "smart_compatible");
  EXPECT_STREQ(exporting::edit_export_mode_word(exporting::EditExportMode::keyframe_copy), "keyframe_copy");
  EXPECT_STREQ(exporting::edit_export_mode_word(exporting::EditExportMode::full_transcode), "full_transcode");
}

}  // namespace
}  // namespace veltrane::media
