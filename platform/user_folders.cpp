#include "platform/user_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace veltrane::platform {

namespace {

bool owned_directory(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  // A folder others may write to could hold files planted by them.
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::filesystem::path> environment_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

bool ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return owned_directory(folder);
}

std::optional<std::filesystem::path> runtime_folder() {
  if (auto runtime = environment_folder("XDG_RUNTIME_DIR"); runtime && owned_directory(*runtime)) {
    auto folder = *runtime / "veltranium";
    if (ensure_private_folder(folder)) return folder;
    return std::nullopt;
  }
  auto folder = std::filesystem::path("/tmp") / ("veltranium-" + std::to_string(::geteuid()));
  if (ensure_private_folder(folder)) return folder;
  return std::nullopt;
}

std::optional<std::filesystem::path> data_folder() {
  std::optional<std::filesystem::path> base = environment_folder("LOCALAPPDATA");
  if (!base) base = environment_folder("XDG_STATE_HOME");
  if (!base) {
    auto home = environment_folder("HOME");
    if (!home) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(*home / ".local" / "state", ec);
    base = *home / ".local" / "state";
  }
  auto folder = *base / "Veltranium";
  if (ensure_private_folder(folder)) return folder;
  return std::nullopt;
}

bool create_new_private_folder(const std::filesystem::path& folder) { return ::mkdir(folder.c_str(), 0700) == 0; }

}  // namespace veltrane::platform
