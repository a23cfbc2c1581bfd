#include "media/index/fnv_hash.h"

namespace veltrane::media::index {

std::uint64_t fnv1a64(std::uint64_t state, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    state ^= bytes[i];
    state *= 0x100000001b3ull;
  }
  return state;
}

void append_hex16(std::string& out, std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  char text[16];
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
