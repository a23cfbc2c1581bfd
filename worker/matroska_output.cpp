/*
 * Decides from the output's path whether a mode that writes only Matroska refuses it, and words
 * the refusal.
 */
#include "worker/matroska_output.h"

#include <filesystem>

#include "core/paths.h"
#include "media/convert/output_container.h"
#include "platform/files.h"

namespace veltrane::worker {

std::optional<std::string> matroska_only_output_refusal(const std::string& input, const std::string& output,
                                                        std::string_view mode, std::string_view other_container) {
  // The tests stop at the first that holds, so a Matroska name skips both path checks.
  if (media::convert::output_container_for_path(output) == media::convert::OutputContainer::matroska ||
      core::same_file_path(input, output) || !platform::is_replaceable_destination(std::filesystem::u8path(output))) {
    return std::nullopt;
  }
  const std::string extension = media::convert::lower_extension(output);
  // A path without an extension needs its own wording, or "is named " would end in nothing.
  const std::string named = extension.empty() ? "has no extension" : "is named " + extension;
  return "the output " + named + ", but " + std::string(mode) + " writes only Matroska: name it .mkv, or use " +
         std::string(other_container);
}

}  // namespace veltrane::worker
