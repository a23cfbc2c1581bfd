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

// A digest of `size` bytes for comparing data in memory, never stored: four
// lanes each take every fourth 64-bit word as FNV-1a takes a byte (xor, then
// times the FNV prime), the lanes then folded with the tail bytes and the
// size by FNV-1a. A change inside one word always changes its lane; several
// times faster than fnv1a64, whose bytes each wait for the last multiply.
std::uint64_t wide_digest64(const std::uint8_t* bytes, std::size_t size);

// Appends `value` as 16 lower-case hexadecimal digits.
void append_hex16(std::string& out, std::uint64_t value);

// The hash of the text's bytes (the empty text included).
std::string hash_text(std::string_view text);

}  // namespace veltrane::media::index
