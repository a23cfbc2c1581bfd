#pragma once
// Report reading and file damage for the whole-file copy tests.

#include <cstdint>
#include <filesystem>
#include <string>

namespace veltrane::test {

// The value of a numeric key in a report text ("KEY":value); -1 when absent.
std::int64_t report_number(const std::string& report, const std::string& key);

// Inverts the byte at `offset` of the file in place.
void flip_byte(const std::filesystem::path& path, std::uint64_t offset);

}  // namespace veltrane::test
