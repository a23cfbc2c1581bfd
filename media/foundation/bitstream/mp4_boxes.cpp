/*
 * Splits MP4 payloads held in memory into boxes and offers checked lookups on the result.
 * split_boxes covers one nesting level; a reader goes deeper by calling it again on a box's
 * payload. Failed checks throw FormatError through require, so no partial list is returned.
 * Payloads are views into the caller's buffer, which must outlive them.
 */
#include "media/foundation/bitstream/mp4_boxes.h"

#include <algorithm>

namespace veltrane::media::bitstream::mp4 {

std::uint64_t big_endian(Bytes bytes, std::size_t offset, std::size_t count) {
  // Tested in two steps because offset + count could overflow.
  require(offset <= bytes.size() && count <= bytes.size() - offset);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[offset + i];
  return value;
}

BoxExtent box_extent(std::uint64_t size32, std::uint64_t remaining, const std::uint64_t* large) {
  if (size32 == 1) {
    require(large != nullptr && remaining >= 16);
    // A 64-bit size of 0 also runs to the end of the range.
    if (*large == 0) return {remaining, 16};
    require(*large >= 16 && *large <= remaining);
    return {*large, 16};
  }
  if (size32 == 0) return {remaining, 8};
  // A size below the header length would stall split_boxes or make its payload length wrap.
  require(size32 >= 8 && size32 <= remaining);
  return {size32, 8};
}

std::vector<Box> split_boxes(Bytes range) {
  std::vector<Box> list;
  std::uint64_t offset = 0;
  while (offset < range.size()) {
    // Tested before the push: 4096 boxes pass, a 4097th throws.
    require(list.size() < max_boxes);
    const std::uint64_t remaining = range.size() - offset;
    require(remaining >= 8);
    const std::uint64_t size32 = u32(range, offset);
    const std::uint32_t type = u32(range, offset + 4);
    std::uint64_t large = 0;
    if (size32 == 1) {
      require(remaining >= 16);
      large = u64(range, offset + 8);
    }
    const BoxExtent extent = box_extent(size32, remaining, &large);
    list.push_back({type, range.subspan(offset + extent.header, extent.size - extent.header)});
    offset += extent.size;
  }
  return list;
}

std::size_t count_of(const std::vector<Box>& list, std::uint32_t type) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [type](const Box& box) { return box.type == type; }));
}

const Box* find_box(const std::vector<Box>& list, std::uint32_t type) {
  for (const Box& box : list)
    if (box.type == type) return &box;
  return nullptr;
}

Bytes required_box(const std::vector<Box>& list, std::uint32_t type) {
  require(count_of(list, type) == 1);
  // The count of exactly 1 rules out a null result here.
  return find_box(list, type)->payload;
}

const Box* optional_box(const std::vector<Box>& list, std::uint32_t type) {
  require(count_of(list, type) <= 1);
  return find_box(list, type);
}

void require_absent(const std::vector<Box>& list, std::uint32_t type) { require(count_of(list, type) == 0); }

void require_version_zero(Bytes payload) { require(payload.size() >= 4 && u32(payload, 0) == 0); }

std::uint32_t version_zero_or_one(Bytes payload) {
  require(payload.size() >= 4);
  const std::uint32_t version = u8(payload, 0);
  // The version is the top byte and the flags the lower 24 bits: 01 00 00 00 passes as version 1.
  require(version <= 1 && (u32(payload, 0) & 0xFFFFFF) == 0);
  return version;
}

}  // namespace veltrane::media::bitstream::mp4
