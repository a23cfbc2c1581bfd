/*
 * Carries out four worker requests that exchange edits with VideoReDo, and reports through a
 * single JSON line or, on a few paths, through an exit code alone. The import, export and
 * batch-create handlers hand their paths to one exchange call and turn its result into that line.
 * The batch runner does more: it reads the job, settles the output path, then takes one of three
 * routes, which are a picture-size filter, a whole-file export or a frame-accurate edit. In each
 * handler a refusal is tested first, because the remaining result fields are reported only when
 * there is none.
 */
#include "worker/videoredo_modes.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/report_members.h"
#include "media/convert/container_export.h"
#include "media/copy/source_guard.h"
#include "media/export/edit_export.h"
#include "media/export/edit_ranges.h"
#include "media/index/source_session.h"
#include "media/staging/video_dimensions.h"
#include "project/interchange/source_frame_map.h"
#include "project/interchange/videoredo_exchange.h"
#include "project/videoredo_batch.h"
#include "worker/completion_fields.h"
#include "worker/dimension_modes.h"
#include "worker/line_cause.h"
#include "worker/mode_output.h"
#include "worker/videoredo_batch_settings.h"

namespace veltrane::worker {

namespace {

// Message and detail are escaped here, but the schema goes in raw, so it must be a plain literal
// that needs no JSON escaping. An empty detail leaves its member out altogether. The returned
// value is the exit code for an outcome that did not pass.
int print_refusal(std::string_view schema, std::string_view message, std::string_view detail = {}) {
  std::string line = "{\"schema\":\"";
  line += schema;
  line += "\",\"status\":\"FAILED\",\"error\":\"";
  core::append_json_escaped(line, message);
  line += '"';
  if (!detail.empty()) line += ",\"detail\":" + core::json_quote(detail);
  line += '}';
  return print_mode_text(line, false);
}

// Shared by the refusals and the final report, so a client can match every line of a batch run on
// the same schema.
constexpr std::string_view batch_schema = "worker-videoredo-batch-v1";

// The batch line around a component report, with the output's completion
// fields; `passed` is the component's own outcome, `cause` its reason and
// detail when it failed.
int print_batch_report(std::string_view members, bool passed, const LineCause& cause, const std::string& report,
                       const std::string& output) {
  // Both `members` and `report` are pasted in unescaped. The first must be one or more complete
  // JSON members without a leading or trailing comma, and the second a complete JSON value;
  // anything else breaks the line.
  std::string line = "{\"schema\":\"";
  line += batch_schema;
  line += "\",\"status\":\"";
  line += status_word(passed);
  line += '"';
  line += cause_members(cause);
  line += ',';
  line += members;
  line += ",\"report\":";
  line += report;
  line += export_completion_fields(passed, core::normalized_file_path(std::filesystem::u8path(output)), nullptr);
  line += '}';
  return print_mode_text(line, passed);
}

// The frames a batch removes: its cuts in cut mode; in scene mode everything
// outside its scenes (no scene at all removes every frame).
std::vector<media::exporting::FrameRange> batch_removed_ranges(const project::interchange::SourceFrameMap& map,
                                                               const project::VideoReDoProject& project) {
  // The same list means opposite things in the two modes, so the mode is tested before the empty
  // case: no cuts removes nothing, while no scenes removes everything. In scene mode the scenes
  // are passed as if they were the edits to take out, and what would be kept is the part to
  // remove. With 1000 frames and one scene over frames 100 to 199, the result is frames 0 to 99
  // and 200 to 999.
  std::vector<media::exporting::FrameRange> ranges = project::interchange::normalized_cut_ranges(map, project.cuts);
  if (project.cut_mode) return ranges;
  if (ranges.empty()) return {{0, map.frame_count}};
  return media::exporting::kept_ranges_for_edits(map.frame_count, ranges);
}

}  // namespace

int run_import_videoredo_project(const ModeOptions& options) {
  const project::interchange::VideoReDoImport imported =
      project::interchange::import_videoredo_project(options.path("--project"), options.path("--output"));
  if (imported.refusal) return print_refusal("worker-videoredo-import-v1", *imported.refusal, imported.detail);

  std::string line = "{\"schema\":\"worker-videoredo-import-v1\",\"status\":\"";
  line += status_word(imported.saved);
  line += "\",\"kept_segments\":";
  core::append_json_unsigned(line, imported.kept_segments);
  line += ",\"chapter_markers\":";
  core::append_json_unsigned(line, imported.chapter_markers);
  // The detail explains a failed save, so it appears only then; the two counts are printed either
  // way.
  if (!imported.saved) core::append_string_member(line, "detail", imported.detail);
  line += '}';
  return print_mode_text(line, imported.saved);
}

int run_export_videoredo_project(const ModeOptions& options) {
  const project::interchange::VideoReDoExport exported =
      project::interchange::export_videoredo_project(options.path("--project"), options.path("--output"));
  if (exported.refusal) return print_refusal("worker-videoredo-export-v1", *exported.refusal, exported.detail);
  // Ends with the exit code and no JSON line, so a caller must not wait for output here.
  if (exported.nothing_to_export) return exit_not_passed;

  std::string line = "{\"schema\":\"worker-videoredo-export-v1\",\"status\":\"";
  line += status_word(exported.written);
  line += "\",\"selections\":";
  core::append_json_unsigned(line, exported.selections);
  line += ",\"chapter_markers\":";
  core::append_json_unsigned(line, exported.chapter_markers);
  line += '}';
  return print_mode_text(line, exported.written);
}

int run_create_videoredo_batch(const ModeOptions& options) {
  // The media path is fetched as text, unlike the other two, because it is written into the batch
  // in the outside editor's form and not opened as a file here.
  const project::interchange::VideoReDoBatchCreation created = project::interchange::create_videoredo_batch(
      options.path("--project"), options.path("--batch"), options.text("--output"));
  if (created.refusal) return print_refusal("worker-videoredo-batch-create-v1", *created.refusal, created.detail);

  std::string line = "{\"schema\":\"worker-videoredo-batch-create-v1\",\"status\":\"";
  line += status_word(created.written);
  line += "\"}";
  return print_mode_text(line, created.written);
}

int run_run_videoredo_batch(const ModeOptions& options) {
  // `--project` names the batch file in this mode; the VideoReDo project comes from inside it.
  const std::filesystem::path batch_path = options.path("--project");
  std::string error;
  std::string detail;
  const std::optional<project::VideoReDoBatchProject> batch =
      project::read_videoredo_batch_project(batch_path, &error, &detail);
  if (!batch) {
    // A reader that fails without giving a reason still yields a message. The view may point into
    // `error`, which outlives the call.
    return print_refusal(batch_schema, error.empty() ? std::string_view("source file is unavailable") : error, detail);
  }
  // This reference shares its name with the `project` namespace. Later uses such as
  // `project::interchange::` still resolve, since a name before `::` is looked up among namespaces
  // and types, not variables. It refers into `batch`, which must stay alive to the end.
  const project::VideoReDoProject& project = batch->project;
  const std::string& source = project.filename;
  if (!core::is_regular_file_path(std::filesystem::u8path(source))) {
    return print_refusal(batch_schema, "source file is unavailable");
  }
  // Tested ahead of the split into routes, so a job with a volume change is refused even when it
  // is a quick stream fix.
  if (!project::interchange::volume_is_unchanged(project.audio_volume_adjust)) {
    return print_refusal(batch_schema,
                         "VideoReDo AudioVolumeAdjust cannot be safely imported. Reset it in VideoReDo, then apply "
                         "the desired gain with Veltranium Adjust Audio.");
  }

  // The batch names its output for the outside editor, with '\' separators.
  std::string output = batch->output_file;
  // Turns `D:\out\a.ts` into `D:/out/a.ts`. Only the batch's own path is converted; an `--output`
  // value replaces it below exactly as given.
  std::replace(output.begin(), output.end(), '\\', '/');
  const std::vector<ModeOptions::Pair>& pairs = options.pairs();
  // The first pair is skipped without a look at its name, so the loop relies on `--project` coming
  // first. If `--output` is repeated, the last one wins.
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    if (pairs[i].name != "--output") return exit_invalid_request;
    output = pairs[i].value;
  }
  // Catches both a batch that names no output and an `--output` with an empty value.
  if (output.empty()) return exit_invalid_request;
  if (core::same_file_path(std::filesystem::u8path(output), batch_path)) {
    return print_refusal(batch_schema, project::interchange::output_replaces_an_input);
  }

  // Both routes in this block return, so a quick stream fix never builds a frame map, and the
  // project's cuts and sync adjustment are not passed on.
  if (batch->quick_stream_fix) {
    const int width = batch->dimension_filter_width;
    const int height = batch->dimension_filter_height;
    // One size alone does not select the filter: 1920 by 0 falls through to the whole-file export.
    if (width > 0 && height > 0) {
      const media::staging::DimensionFilterReport filtered =
          media::staging::filter_video_dimensions(source, output, width, height, dimension_filter_export);
      // A failure before the filter's edit export ran is its own; after, the export's.
      const LineCause cause = filtered.passed          ? LineCause{}
                              : filtered.error.empty() ? line_cause(filtered.edit_export)
                                                       : LineCause{filtered.error, filtered.detail};
      return print_batch_report("\"quick_stream_fix\":true", filtered.passed, cause, to_json(filtered), output);
    }
    const media::convert::ContainerExportReport exported =
        media::convert::export_media(source, output, media::convert::MpegTsMuxOptions{}, verify_completed_output);
    return print_batch_report("\"quick_stream_fix\":true", exported.passed(), line_cause(exported), to_json(exported),
                              output);
  }

  // Refused before the source is mapped: at delivery it would come after the render.
  if (const auto refusal = media::exporting::edit_output_refusal({std::filesystem::u8path(source)}, output)) {
    return print_refusal(batch_schema, refusal->reason, refusal->cause);
  }
  // The one open of the source, from before the frame map's first read: the
  // export reads that file and fails when it changed since the map was taken.
  const media::index::SourceSession session = media::index::open_source_session(std::filesystem::u8path(source));
  const project::interchange::SourceFrameMap map = project::interchange::source_frame_map(session);
  if (!map.usable()) {
    // A map that failed on a file cut short while it was read fails on the change.
    if (!media::index::source_unchanged(session)) return print_refusal(batch_schema, media::index::source_change_reason(session));
    // The source is unchanged but its map cannot serve the edit, so only the exit code tells of
    // it.
    return exit_not_passed;
  }
  const std::vector<media::exporting::FrameRange> removed = batch_removed_ranges(map, project);
  const VideoReDoBatchSettings settings = videoredo_batch_settings(*batch);
  // The session goes in by address and has to outlive this call. The removed ranges are frame
  // positions in the map taken from that same session, so the two must stay paired.
  const core::StepOutcome edited = media::exporting::export_mkv_edits({.output = output,
                                                                       .frame_count = map.frame_count,
                                                                       .removed = removed,
                                                                       .mode = settings.mode,
                                                                       .audio_offset_ms = project.sync_adjustment,
                                                                       .audio = settings.audio,
                                                                       .video = settings.video,
                                                                       .validate = verify_completed_output,
                                                                       .session = &session});
  std::string members = "\"quick_stream_fix\":false,\"removed_ranges\":";
  // Counts ranges, not frames: a single scene in the middle of the source gives 2, one range
  // before it and one after.
  core::append_json_unsigned(members, removed.size());
  return print_batch_report(members, edited.passed(), line_cause(edited), core::to_json(edited), output);
}

}  // namespace veltrane::worker
