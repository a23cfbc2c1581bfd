#include "cli/partial_output.h"

#include <system_error>

namespace veltrane::cli {

void remove_partial_output(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status: a link is removed as the link, its target is never touched.
  const auto status = std::filesystem::symlink_status(path, error);
  if (error) return;
  if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_symlink(status)) return;
  std::filesystem::remove(path, error);
}

}  // namespace veltrane::cli
