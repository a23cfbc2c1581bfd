/*
 * Builds byte vectors for hand-written fixtures: each int is narrowed to one byte, so 0x1FF
 * becomes 0xFF, and pieces are joined in argument order.
 */
#pragma once
// Byte literals of hand-built bitstream fixtures.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace veltrane::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace veltrane::test
