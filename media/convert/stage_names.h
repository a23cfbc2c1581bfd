#pragma once
// The names of the staging files this folder's writers put beside an output:
// the output's stem, ".veltrane-", a label, "-", a clock count and an
// extension, in the output's folder (film.mp4 stages in
// film.veltrane-container-stage-N.mkv). The count is the system clock in
// nanoseconds, raised above every count this process handed out before, so
// two stages of one tick never share a name; another process's file that
// happens to hold a name is passed over by the writers that reserve it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace veltrane::media::convert {

// The next count: now, or one above the last count given out.
std::int64_t next_stage_count();

// The staging name of `output` for `count`. A name too long for one folder
// entry is shortened in the output's part only (platform::bounded_sibling).
std::filesystem::path stage_sibling_name(const std::filesystem::path& output, std::string_view label,
                                         std::int64_t count, std::string_view extension);

// The Matroska stage of `output` with a fresh count. An output without a
// folder gives a bare name, relative to the working folder.
std::string temporary_mkv(const std::string& output, std::string_view label);

}  // namespace veltrane::media::convert
