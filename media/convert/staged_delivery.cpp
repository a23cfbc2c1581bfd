#include "media/convert/staged_delivery.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "platform/files.h"

namespace veltrane::media::convert {
namespace {

// What stood at one final path before its move.
struct KeptOriginal {
  bool existed = false;
  std::filesystem::path aside;  // where the original is kept meanwhile
};

// Keeps the file at `final_path` under a fresh hidden sibling: a second link
// where the file system allows, else the file itself moved aside. Empty when
// neither works.
std::optional<std::filesystem::path> keep_original(const std::filesystem::path& final_path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path aside = platform::unique_sibling(final_path, "veltrane-kept");
    if (::link(final_path.c_str(), aside.c_str()) == 0) return aside;
    if (errno == EEXIST) continue;
    struct stat taken {};
    if (::lstat(aside.c_str(), &taken) == 0) continue;
    if (::rename(final_path.c_str(), aside.c_str()) == 0) return aside;
    return std::nullopt;
  }
  return std::nullopt;
}

// Puts the kept original back (a rename between two links of one file moves
// nothing, so the extra link is removed after it), or removes the new file
// from a path that held nothing.
void restore(const std::filesystem::path& final_path, const KeptOriginal& kept, bool moved) {
  if (kept.existed) {
    ::rename(kept.aside.c_str(), final_path.c_str());
    ::unlink(kept.aside.c_str());
  } else if (moved) {
    ::unlink(final_path.c_str());
  }
}

}  // namespace

bool rename_staged_output(const StagedOutput& output, std::size_t) {
  if (!output.replaces) return platform::move_to_free_name(output.staging, output.final_path);
  return ::rename(output.staging.c_str(), output.final_path.c_str()) == 0;
}

bool deliver_staged_outputs(const std::vector<StagedOutput>& outputs, const StagedMove& move) {
  std::vector<KeptOriginal> kept;
  kept.reserve(outputs.size());
  const auto roll_back = [&](std::size_t failed) {
    // The failed one did not move; every earlier one did.
    for (std::size_t i = kept.size(); i-- > 0;) restore(outputs[i].final_path, kept[i], i < failed);
  };
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    KeptOriginal original;
    struct stat info {};
    original.existed = outputs[i].replaces && ::lstat(outputs[i].final_path.c_str(), &info) == 0;
    if (original.existed) {
      const std::optional<std::filesystem::path> aside = keep_original(outputs[i].final_path);
      if (!aside) {
        roll_back(i);
        return false;
      }
      original.aside = *aside;
    }
    kept.push_back(original);
    if (!move(outputs[i], i)) {
      roll_back(i);
      return false;
    }
  }
  for (const KeptOriginal& original : kept) {
    if (original.existed) ::unlink(original.aside.c_str());
  }
  return true;
}

}  // namespace veltrane::media::convert
