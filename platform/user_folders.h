#pragma once
// Per-user folders. Both are created with mode 0700 and refused (empty result)
// when the name is a symlink, not a directory, or owned by another user, so
// nothing another account controls is ever used for caches, pipes or records.

#include <filesystem>
#include <optional>

namespace veltrane::platform {

// `$XDG_RUNTIME_DIR/veltranium` when that variable names a folder owned by the
// user, else `/tmp/veltranium-<uid>`.
std::optional<std::filesystem::path> runtime_folder();

// The engine's data folder "Veltranium" under LOCALAPPDATA when set, else
// $XDG_STATE_HOME, else $HOME/.local/state. Missing levels of that base are
// made (mode 0700). When the base or the folder cannot be used, one line on
// standard error names the variable, the path and the cause, and the result
// is empty: the callers then work without what they keep there.
std::optional<std::filesystem::path> data_folder();

// Creates `folder` (mode 0700) when missing and checks it: a real directory
// owned by this user. Parents must exist.
bool ensure_private_folder(const std::filesystem::path& folder);

// Creates `folder` (mode 0700); true only when this call made it, so a name
// that already stands (anything at all) is never taken over.
bool create_new_private_folder(const std::filesystem::path& folder);

}  // namespace veltrane::platform
