#pragma once
// The staging files the writers of this folder keep beside their output: in
// the output's folder, named from the output's stem, an infix naming the
// writer (".veltrane-join-stage-", ".veltrane-elementary-", ...), a count of
// the system clock and an extension. The count is raised above every count
// this process handed out before, so two stagings of one output in one clock
// tick never share a name; a reservation also passes over names that exist,
// so removing the staging file afterwards never removes another run's file.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace veltrane::media {

// Nanoseconds of the system clock, above every value returned before in this process.
std::int64_t next_staging_count();

// stem + infix + count + extension beside `output`; a long stem is shortened
// (platform::bounded_sibling) so the name stays within one folder entry.
std::filesystem::path staging_sibling(const std::filesystem::path& output, std::string_view infix,
                                      std::int64_t count, std::string_view extension);

// Creates the first free staging name as an empty file (O_CREAT|O_EXCL|
// O_NOFOLLOW): the name is the caller's until it removes it. Empty, with
// errno's value in `error`, when no name could be created.
std::filesystem::path reserve_staging_sibling(const std::filesystem::path& output, std::string_view infix,
                                              std::string_view extension, int& error);

}  // namespace veltrane::media
