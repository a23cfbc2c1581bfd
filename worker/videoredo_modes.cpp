#include "worker/videoredo_modes.h"

#include <string>
#include <string_view>

#include "core/json_text.h"
#include "project/interchange/videoredo_exchange.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

namespace {

int print_refusal(std::string_view schema, std::string_view message) {
  std::string line = "{\"schema\":\"";
  line += schema;
  line += "\",\"status\":\"FAILED\",\"error\":\"";
  core::append_json_escaped(line, message);
  line += "\"}";
  return print_mode_text(line, false);
}

}  // namespace

int run_import_videoredo_project(const ModeOptions& options) {
  const interchange::VideoReDoImport imported =
      interchange::import_videoredo_project(options.path("--project"), options.path("--output"));
  if (imported.refusal) return print_refusal("worker-videoredo-import-v1", *imported.refusal);

  std::string line = "{\"schema\":\"worker-videoredo-import-v1\",\"status\":\"";
  line += status_word(imported.saved);
  line += "\",\"kept_segments\":";
  core::append_json_unsigned(line, imported.kept_segments);
  line += ",\"chapter_markers\":";
  core::append_json_unsigned(line, imported.chapter_markers);
  line += '}';
  return print_mode_text(line, imported.saved);
}

int run_export_videoredo_project(const ModeOptions& options) {
  const interchange::VideoReDoExport exported =
      interchange::export_videoredo_project(options.path("--project"), options.path("--output"));
  if (exported.refusal) return print_refusal("worker-videoredo-export-v1", *exported.refusal);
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
  const interchange::VideoReDoBatchCreation created = interchange::create_videoredo_batch(
      options.path("--project"), options.path("--batch"), options.text("--output"));
  if (created.refusal) return print_refusal("worker-videoredo-batch-create-v1", *created.refusal);

  std::string line = "{\"schema\":\"worker-videoredo-batch-create-v1\",\"status\":\"";
  line += status_word(created.written);
  line += "\"}";
  return print_mode_text(line, created.written);
}

}  // namespace veltrane::worker
