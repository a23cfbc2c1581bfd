#include "platform/user_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// Why `folder` cannot serve as a private folder; empty when it can.
std::string private_folder_fault(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISLNK(info.st_mode)) return "a symbolic link";
  if (!S_ISDIR(info.st_mode)) return std::strerror(ENOTDIR);
  if (info.st_uid != ::geteuid()) return "owned by another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by other users";
  return {};
}

// Makes the missing levels of `base` (mode 0700), as a user's state folder is
// made on first use; empty when `base` is then a folder (links followed: the
// base is the user's own choice), else the cause.
std::string make_base_folder(const std::filesystem::path& base) {
  std::filesystem::path level;
  for (const auto& part : base) {
    level /= part;
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  }
  struct stat info {};
  if (::stat(base.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return std::strerror(ENOTDIR);
  return {};
}

// One line on standard error per unusable folder, however often it is asked for.
void warn_unusable(const char* variable, const std::filesystem::path& folder, const std::string& cause) {
  std::string line = program_invocation_short_name;
  line += ": ";
  line += variable;
  line += ' ';
  line += folder.string();
  line += " is not a usable folder (" + cause + "): index caches and the export cleanup registry are off\n";
  static std::mutex guard;
  static std::string last;
  const std::lock_guard lock(guard);
  if (line == last) return;
  last = line;
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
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
  const char* variable = "LOCALAPPDATA";
  std::optional<std::filesystem::path> base = environment_folder(variable);
  if (!base) base = environment_folder(variable = "XDG_STATE_HOME");
  if (!base) {
    auto home = environment_folder(variable = "HOME");
    if (!home) return std::nullopt;
    base = *home / ".local" / "state";
  }
  if (const std::string cause = make_base_folder(*base); !cause.empty()) {
    warn_unusable(variable, *base, cause);
    return std::nullopt;
  }
  auto folder = *base / "Veltranium";
  if (ensure_private_folder(folder)) return folder;
  warn_unusable(variable, folder, private_folder_fault(folder));
  return std::nullopt;
}

bool create_new_private_folder(const std::filesystem::path& folder) { return ::mkdir(folder.c_str(), 0700) == 0; }

}  // namespace veltrane::platform
