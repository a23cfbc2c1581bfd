#pragma once
// FNV-1a 64 with the published offset basis, written as 16 lower-case
// hexadecimal digits: the checksum of index payloads and of packet and picture
// side data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::media::index {

inline constexpr std::uint64_t fnv1a64_basis = 0xcbf29ce484222325ull;

// Continues an FNV-1a 64 state over more bytes; hashing pieces one after the
// other gives the hash of their concatenation.
std::uint64_t fnv1a64(std::uint64_t state, const std::uint8_t* bytes, std::size_t size);

// Appends `value` as 16 lower-case hexadecimal digits.
void append_hex16(std::string& out, std::uint64_t value);

// The hash of the text's bytes (the empty text included).
std::string hash_text(std::string_view text);

}  // namespace veltrane::media::index
