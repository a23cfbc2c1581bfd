/*
 * Hashes bytes with 64-bit FNV-1a, one at a time or through a four-lane digest that uses the
 * bytewise hash to fold its result, and writes hashes as hexadecimal text.
 */
#include "media/index/fnv_hash.h"

#include <cstring>

namespace veltrane::media::index {

std::uint64_t fnv1a64(std::uint64_t state, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    state ^= bytes[i];
    state *= 0x100000001b3ull;
  }
  return state;
}

std::uint64_t wide_digest64(const std::uint8_t* bytes, std::size_t size) {
  constexpr std::uint64_t prime = 0x100000001b3ull;
  std::uint64_t lanes[4] = {fnv1a64_basis, fnv1a64_basis ^ 1, fnv1a64_basis ^ 2, fnv1a64_basis ^ 3};
  std::size_t at = 0;
  // For 70 bytes, two rounds take 64 through the lanes and the last 6 are hashed singly below.
  for (; at + 32 <= size; at += 32) {
    for (int lane = 0; lane < 4; ++lane) {
      std::uint64_t word;
      // The copy allows unaligned input; words are read in the machine's byte order, so digests
      // can differ between machines.
      std::memcpy(&word, bytes + at + 8 * lane, sizeof word);
      lanes[lane] = (lanes[lane] ^ word) * prime;
    }
  }
  std::uint64_t digest = fnv1a64(fnv1a64_basis, reinterpret_cast<const std::uint8_t*>(lanes), sizeof lanes);
  digest = fnv1a64(digest, bytes + at, size - at);
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(size >> (8 * i));
  return fnv1a64(digest, length, sizeof length);
}

void append_hex16(std::string& out, std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  char text[16];
  // Filled from the end, lowest digit first: 0x1f becomes fourteen zeros and "1f".
  for (int i = 15; i >= 0; --i) {
    text[i] = digits[value & 0xF];
    value >>= 4;
  }
  out.append(text, 16);
}

std::string hash_text(std::string_view text) {
  std::string out;
  append_hex16(out, fnv1a64(fnv1a64_basis, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return out;
}

}  // namespace veltrane::media::index
