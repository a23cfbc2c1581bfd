#pragma once
// Reads ISO-BMFF (MP4) boxes held in memory, for every MP4 reader: splits a
// payload into boxes, finds them by type, checks full-box versions and reads
// big-endian fields, each against its payload's bounds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace veltrane::media::bitstream::mp4 {

using Bytes = std::span<const std::uint8_t>;

// A box that is not of the shape a reader accepts.
struct FormatError : std::runtime_error {
  FormatError() : std::runtime_error("MP4 structure not accepted") {}
};

// Throws FormatError when `condition` is false.
inline void require(bool condition) {
  if (!condition) throw FormatError{};
}

constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// `count` bytes (at most 8) at `offset` as a big-endian number.
std::uint64_t big_endian(Bytes bytes, std::size_t offset, std::size_t count);
inline std::uint32_t u8(Bytes b, std::size_t offset) { return static_cast<std::uint32_t>(big_endian(b, offset, 1)); }
inline std::uint32_t u16(Bytes b, std::size_t offset) { return static_cast<std::uint32_t>(big_endian(b, offset, 2)); }
inline std::uint32_t u32(Bytes b, std::size_t offset) { return static_cast<std::uint32_t>(big_endian(b, offset, 4)); }
inline std::uint64_t u64(Bytes b, std::size_t offset) { return big_endian(b, offset, 8); }

struct Box {
  std::uint32_t type = 0;
  Bytes payload;
};

// No list of boxes, top level included, may hold more.
constexpr std::size_t max_boxes = 4096;

// Size and header length of a box whose header starts `remaining` bytes before
// the end of its range; `large` is the 64-bit size when the 32-bit size is 1.
// A size of 0 runs to the end of the range.
struct BoxExtent {
  std::uint64_t size = 0;
  std::uint64_t header = 8;
};
BoxExtent box_extent(std::uint64_t size32, std::uint64_t remaining, const std::uint64_t* large);

// The boxes of a payload; every byte must belong to a box.
std::vector<Box> split_boxes(Bytes range);

std::size_t count_of(const std::vector<Box>& list, std::uint32_t type);
// The first box of that type, or null.
const Box* find_box(const std::vector<Box>& list, std::uint32_t type);
// The payload of the only box of that type.
Bytes required_box(const std::vector<Box>& list, std::uint32_t type);
// At most one box of that type; it when present.
const Box* optional_box(const std::vector<Box>& list, std::uint32_t type);
void require_absent(const std::vector<Box>& list, std::uint32_t type);

// A full box of version 0 with zero flags.
void require_version_zero(Bytes payload);
// A full box of version 0 or 1 with zero flags; the version.
std::uint32_t version_zero_or_one(Bytes payload);

}  // namespace veltrane::media::bitstream::mp4
