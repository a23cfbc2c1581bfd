/*
 * Defers making a work directory until an intermediate needs a place, then answers every `place`
 * from that one outcome until `remove` or `release` resets it.
 */
#include "media/workspace/run_work_directory.h"

#include <string>
#include <system_error>
#include <utility>

namespace veltrane::media::workspace {

RunWorkDirectory::RunWorkDirectory(std::filesystem::path output, std::filesystem::path source)
    : output_(std::move(output)), source_(std::move(source)) {}

std::filesystem::path RunWorkDirectory::place(const std::filesystem::path& sibling) {
  // Marked before the attempt, so a failure is not retried and the run's intermediates stay
  // together beside the output instead of being split between two folders.
  if (!attempted_) {
    attempted_ = true;
    std::error_code ignored;
    const std::filesystem::path output = std::filesystem::absolute(output_, ignored);
    std::string error;
    made_ = !output.empty() && workspace_.create_work_directory(output.parent_path(), output, source_, error);
  }
  return made_ ? workspace_.local_directory() / sibling.filename() : sibling;
}

void RunWorkDirectory::remove() {
  workspace_.cleanup();
  workspace_ = ExportWorkspace();
  attempted_ = false;
  made_ = false;
}

void RunWorkDirectory::release() {
  workspace_.release();
  workspace_ = ExportWorkspace();
  attempted_ = false;
  made_ = false;
}

}  // namespace veltrane::media::workspace
