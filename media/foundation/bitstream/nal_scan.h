#pragma once
// The one Annex-B start-code scanner, and the NAL payload helpers of the
// bitstream functions: strict unit walking, emulation prevention, length fields.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace veltrane::media::bitstream::nal_scan {

// Length of the start code at pos (3 or 4), or 0 when none begins there.
inline std::size_t start_code_at(std::span<const std::uint8_t> data, std::size_t pos) {
  if (pos + 3 > data.size() || data[pos] != 0 || data[pos + 1] != 0) return 0;
  if (data[pos + 2] == 1) return 3;
  if (data[pos + 2] == 0 && pos + 3 < data.size() && data[pos + 3] == 1) return 4;
  return 0;
}

// The first position at or after `from` where a start code begins, or the
// span's size. Every start code begins with a zero byte, so only zero bytes
// (found by memchr, which is fast on long slice payloads) are tested.
inline std::size_t next_start_code(std::span<const std::uint8_t> data, std::size_t from) {
  const std::size_t size = data.size();
  while (from + 3 <= size) {
    const void* zero = std::memchr(data.data() + from, 0, size - from - 2);
    if (zero == nullptr) break;
    from = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data.data());
    if (start_code_at(data, from) != 0) return from;
    ++from;
  }
  return size;
}

// True when a unit cannot be written behind a start code and read back: it
// holds 00 00 01 (it would split) or only zero bytes (it would vanish).
inline bool annexb_unwritable(std::span<const std::uint8_t> unit) {
  bool nonzero = false;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    nonzero |= unit[i] != 0;
    if (i + 2 < unit.size() && unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) return true;
  }
  return !nonzero;
}

// Walks a sample of big-endian length fields (1 to 4 bytes) each followed by
// one unit, handing each unit (without its field) to `visit`, which returns
// false to refuse it. The fields must cover the buffer exactly; an empty
// buffer, a zero length or a refused unit returns false.
template <typename Visit>
bool walk_length_prefixed(std::span<const std::uint8_t> data, std::size_t length_size, Visit&& visit) {
  if (length_size < 1 || length_size > 4 || data.empty()) return false;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < length_size) return false;
    std::size_t length = 0;
    for (std::size_t i = 0; i < length_size; ++i) length = (length << 8) | data[pos + i];
    pos += length_size;
    if (length == 0 || length > data.size() - pos) return false;
    if (!visit(data.subspan(pos, length))) return false;
    pos += length;
  }
  return true;
}

// Walks the units of an Annex-B buffer by the strict rules of annexb_units and
// hands each (trailing zero bytes dropped) to `visit`, which returns false to
// refuse it. Returns false for an unclean buffer or a refused unit; units already
// visited stay visited, so callers discard what they collected on false.
template <typename Visit>
bool walk_annexb(std::span<const std::uint8_t> data, Visit&& visit) {
  if (data.empty()) return false;
  std::size_t pos = 0;
  // Only zero bytes may precede the first start code.
  while (pos < data.size() && data[pos] == 0) ++pos;
  if (pos == data.size() || data[pos] != 1 || pos < 2) return false;
  pos -= 2;  // the start code's 00 00 01 (a fourth zero, if any, counts as leading)
  while (true) {
    const std::size_t code = start_code_at(data, pos);
    if (code == 0) return false;
    const std::size_t begin = pos + code;
    if (begin == data.size()) return false;
    const std::size_t end = next_start_code(data, begin);
    std::size_t last = end;
    while (last > begin && data[last - 1] == 0) --last;
    if (last == begin) return false;
    if (!visit(data.subspan(begin, last - begin))) return false;
    if (end == data.size()) return true;
    pos = end;
  }
}

// Walks the units of a sample: Annex-B when `length_size` is 0, else each unit
// behind a big-endian length field of `length_size` bytes (1 to 4). Hands each
// to `visit` as walk_annexb does; false for a badly framed sample (a field cut
// short, a unit of length 0 or past the end) or a refused unit.
template <typename Visit>
bool walk_units(std::span<const std::uint8_t> data, std::uint64_t length_size, Visit&& visit) {
  if (length_size == 0) return walk_annexb(data, visit);
  if (length_size > 4) return false;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < length_size) return false;
    std::size_t length = 0;
    for (std::uint64_t i = 0; i < length_size; ++i) length = (length << 8) | data[pos + i];
    pos += length_size;
    if (length == 0 || length > data.size() - pos) return false;
    if (!visit(data.subspan(pos, length))) return false;
    pos += length;
  }
  return true;
}

// RBSP of a NAL payload: a 0x03 that follows two zero bytes is dropped. With
// `exactly_two` only a run of exactly two zeros counts (H.264 readers); otherwise
// two or more (HEVC reader). The zero count restarts after a dropped byte.
inline std::vector<std::uint8_t> remove_emulation_prevention(std::span<const std::uint8_t> payload,
                                                             bool exactly_two) {
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(payload.size());
  std::size_t zeros = 0;
  for (const std::uint8_t byte : payload) {
    if (byte == 0x03 && (exactly_two ? zeros == 2 : zeros >= 2)) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    rbsp.push_back(byte);
  }
  return rbsp;
}

// Appends an RBSP as NAL payload: a 0x03 goes before any byte 00 to 03 that
// follows two zero bytes, so that no start code can appear inside the unit.
inline void append_emulation_prevented(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> rbsp) {
  std::size_t zeros = 0;
  for (const std::uint8_t byte : rbsp) {
    if (zeros == 2 && byte <= 0x03) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
}

// Appends `value` as a big-endian number of `bytes` bytes (a NAL length field).
inline void append_big_endian(std::vector<std::uint8_t>& out, std::uint64_t value, std::uint64_t bytes) {
  for (std::uint64_t i = bytes; i > 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
}

// H.264 profiles whose SPS carries chroma format, bit depths and scaling matrices.
inline bool h264_has_chroma_fields(std::uint32_t profile_idc) {
  switch (profile_idc) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122:
    case 128: case 134: case 135: case 138: case 139: case 244:
      return true;
    default:
      return false;
  }
}

}  // namespace veltrane::media::bitstream::nal_scan
