#pragma once
// Report reading and file damage for the whole-file copy tests.

#include <cstdint>
#include <filesystem>
#include <string>

namespace veltrane::test {

// The value of a numeric key in a report text ("KEY":value); -1 when absent.
std::int64_t report_number(const std::string& report, const std::string& key);

// A copy of `clip` (AAC in ADTS framing as stream 1, 48 kHz) whose ADTS
// headers claim 44.1 kHz from 2.2 s on.
void write_adts_rate_change(const std::filesystem::path& clip, const std::filesystem::path& output);

// Inverts the byte at `offset` of the file in place.
void flip_byte(const std::filesystem::path& path, std::uint64_t offset);

}  // namespace veltrane::test
