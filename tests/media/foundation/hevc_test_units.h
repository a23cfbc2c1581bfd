#pragma once
// Hand-built HEVC parameter sets and configuration records for the tests.

#include <utility>

#include "tests/media/foundation/bitstream_test_support.h"

namespace veltrane::media::test::hevc {

// VPS with the given id.
inline Bytes vps(unsigned id) { return BitWriter().bits(id, 4).bits(0xFFF, 12).trailing().nal({0x40, 0x01}); }

// SPS with one sub-layer and the given id; `variant` changes a later byte so
// that two sets with one id can differ.
inline Bytes sps(unsigned id, unsigned variant) {
  return BitWriter().bits(0, 4).bits(0, 3).bits(1, 1).bits(0x01600000, 32).bits(0, 56).bits(30, 8)
      .ue(id).ue(1).bits(variant, 8).trailing().nal({0x42, 0x01});
}

// PPS with the given id and a variant byte.
inline Bytes pps(unsigned id, unsigned variant) {
  return BitWriter().ue(id).ue(0).bits(variant, 8).trailing().nal({0x44, 0x01});
}

inline Bytes annexb(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) out = concat({out, bytes({0, 0, 0, 1}), unit});
  return out;
}

inline Bytes prefixed(const std::vector<Bytes>& units, unsigned length_size) {
  Bytes out;
  for (const Bytes& unit : units) {
    for (unsigned i = length_size; i > 0; --i) out.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * (i - 1))));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

inline Bytes prefixed(std::initializer_list<Bytes> units, unsigned length_size) {
  return prefixed(std::vector<Bytes>(units), length_size);
}

// hvcC record with the given arrays (type, units); `completeness` sets bit 7 of
// each array header, `length_size_minus1` the low bits of byte 21.
inline Bytes hvcc_raw(const std::vector<std::pair<unsigned, std::vector<Bytes>>>& arrays,
                      bool completeness = true, unsigned length_size_minus1 = 3) {
  Bytes out = bytes({0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1E,
                     0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00});
  out.push_back(static_cast<std::uint8_t>(0x0C | length_size_minus1));
  out.push_back(static_cast<std::uint8_t>(arrays.size()));
  for (const auto& [type, units] : arrays) {
    out.push_back(static_cast<std::uint8_t>((completeness ? 0x80 : 0) | type));
    out.push_back(static_cast<std::uint8_t>(units.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(units.size()));
    for (const Bytes& unit : units) out = concat({out, prefixed({unit}, 2)});
  }
  return out;
}

// hvcC record with one array per unit type, in the order of `units`.
inline Bytes hvcc(std::initializer_list<Bytes> units) {
  std::vector<std::pair<unsigned, std::vector<Bytes>>> arrays;
  for (const Bytes& unit : units) {
    const unsigned type = (unit[0] >> 1) & 0x3F;
    if (arrays.empty() || arrays.back().first != type) arrays.push_back({type, {}});
    arrays.back().second.push_back(unit);
  }
  return hvcc_raw(arrays);
}

}  // namespace veltrane::media::test::hevc
