#pragma once
// Data bound to the current user: the Linux form of the user's data
// protection. A blob is a random 24-byte nonce followed by the secretbox of
// the text under the user's 32-byte key, `keys/user-data.key` in the engine's
// data folder (folder 0700, file 0600, both the user's own, neither a link).
// No key is ever built into the program.

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::platform {

// The protected blob of `plain`. The first protect makes the key when it is
// missing; a key that exists but is unusable (wrong owner, mode, size or kind)
// is never replaced, and the protect fails.
std::optional<std::string> protect_user_data(std::string_view plain);

// The text of a blob made under the user's key; empty for a blob of another
// key, a damaged or short blob, or a missing or unusable key. Never makes a key.
std::optional<std::string> unprotect_user_data(std::string_view blob);

}  // namespace veltrane::platform
