#pragma once
// The AV1 configuration record of MP4 (av1C): its fields must agree with the
// sequence header it carries, so that a reader may trust either.

#include <cstdint>
#include <optional>
#include <span>

namespace veltrane::media::bitstream {

struct Av1ConfigRecord {
  bool still_picture = false;  // from the sequence header
};

// Reads an av1C record (marker and version 1, 6 bytes to 64 KiB) whose first
// configuration OBU is a sequence header with one operating point, no timing
// info and the record's profile, level, tier and colour fields, followed only by
// non-empty metadata or padding OBUs. Empty for anything else.
std::optional<Av1ConfigRecord> read_av1_config_record(std::span<const std::uint8_t> record);

}  // namespace veltrane::media::bitstream
