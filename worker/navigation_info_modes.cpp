#include "worker/navigation_info_modes.h"

#include <filesystem>
#include <optional>
#include <string>

#include "core/paths.h"
#include "media/index/source_fingerprint.h"
#include "media/index/video_navigation.h"
#include "platform/files.h"
#include "worker/mode_output.h"

namespace veltrane::worker {
namespace {

// Writes one progress text into a work file beside the progress file and
// moves it over the file, so a reader never sees a half-written text. The
// work file is unnamed where the file system allows, else `staging` taken
// only while it is free: a file someone else keeps there is never replaced.
// Failures are silent: progress never stops the build.
void publish_progress(const std::filesystem::path& staging, const std::filesystem::path& target,
                      const std::string& text) {
  std::optional<platform::WorkFile> work = platform::WorkFile::create(staging);
  if (work && work->write(text)) work->publish_replacing(target);
}

std::string navigation(const std::filesystem::path& input, bool allow_hardware,
                       const media::index::FrameIndexProgress& progress) {
  return media::index::load_or_build_video_navigation(input, allow_hardware, 0, progress,
                                                      media::index::source_identity_fingerprint);
}

}  // namespace

std::string navigation_with_progress(const std::string& input, const std::string& progress_path) {
  const std::filesystem::path source(input);
  if (progress_path.empty()) return navigation(source, true, {});
  const std::filesystem::path target(progress_path);
  if (core::same_file_path(source, target)) return "{\"error\":\"progress path matches source\"}";
  const std::filesystem::path staging = platform::bounded_sibling(target, {}, ".partial");
  if (core::same_file_path(source, staging)) return "{\"error\":\"progress staging path matches source\"}";
  return navigation(source, true, [&](const std::string& text) { publish_progress(staging, target, text); });
}

int run_navigation_info(const ModeOptions& options) {
  // The matcher admits only "auto" and "software" as the decoder word.
  const bool allow_hardware = !options.has("--index-decoder") || options.text("--index-decoder") == "auto";
  return print_service_text(navigation(options.path("--input"), allow_hardware, {}));
}

int run_navigation_progress(const ModeOptions& options) {
  return print_service_text(navigation_with_progress(options.text("--input"), options.text("--progress-file")));
}

}  // namespace veltrane::worker
