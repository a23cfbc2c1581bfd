#pragma once
// Reservation of a staging file beside an output, for a writer that publishes
// over a name it is given: the name (stage_names.h) is created empty and
// exclusively first, so removing it afterwards can only remove this call's
// file, never another run's that took the same name.

#include <filesystem>
#include <string_view>

namespace veltrane::media::convert {

// Creates the first free staging name of `output` for `label` and
// `extension` (O_CREAT|O_EXCL|O_NOFOLLOW); the name is the caller's until it
// removes it. Empty, with errno's value in `error`, when no name could be created.
std::filesystem::path reserve_staging_sibling(const std::filesystem::path& output, std::string_view label,
                                              std::string_view extension, int& error);

}  // namespace veltrane::media::convert
