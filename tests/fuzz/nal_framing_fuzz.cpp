// NAL framing on arbitrary bytes: Annex-B and length-prefixed splitting, and
// the AV1 temporal-unit checker. The first byte picks the length-field size
// and the AV1 mode, the rest is the buffer. Accepted splits re-frame to
// buffers that split the same way.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "media/foundation/bitstream/av1_temporal_unit.h"
#include "media/foundation/bitstream/h264_config.h"
#include "media/foundation/bitstream/nal_units.h"
#include "tests/fuzz/fuzz_check.h"

using namespace veltrane::media;

namespace {

std::vector<std::uint8_t> joined(const NalUnitList& units, std::size_t start_code) {
  std::vector<std::uint8_t> out;
  for (const auto& unit : units) {
    out.insert(out.end(), start_code - 1, 0);
    out.push_back(1);
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::vector<std::uint8_t> prefixed(const NalUnitList& units, std::uint64_t length_size) {
  std::vector<std::uint8_t> out;
  for (const auto& unit : units) {
    for (std::uint64_t i = length_size; i > 0; --i) out.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * (i - 1))));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

void check_annexb(std::span<const std::uint8_t> data) {
  const auto units = annexb_units(data);
  if (!units) return;
  FUZZ_CHECK(!units->empty());
  std::size_t total = 0;
  for (const auto& unit : *units) {
    FUZZ_CHECK(!unit.empty() && unit.back() != 0);
    total += unit.size() + 3;
  }
  FUZZ_CHECK(total <= data.size());
  FUZZ_CHECK(annexb_units(joined(*units, 4)) == units);
  FUZZ_CHECK(annexb_units(joined(*units, 3)) == units);
  // Re-framed with 4-byte lengths, the same units come back.
  FUZZ_CHECK(length_prefixed_units(h264_matroska_payload(data), 4) == units);
}

void check_length_prefixed(std::span<const std::uint8_t> data, std::uint64_t length_size) {
  const auto units = length_prefixed_units(data, length_size);
  if (!units) {
    FUZZ_CHECK(!length_prefixed_units(data, length_size));
    return;
  }
  std::size_t total = 0;
  for (const auto& unit : *units) {
    FUZZ_CHECK(!unit.empty());
    total += unit.size() + length_size;
  }
  FUZZ_CHECK(total == data.size());
  const auto again = prefixed(*units, length_size);
  FUZZ_CHECK(std::equal(again.begin(), again.end(), data.begin(), data.end()));
}

void check_av1(std::span<const std::uint8_t> data, bool frame_required) {
  Av1TemporalUnitFraming first;
  Av1TemporalUnitFraming second;
  const bool accepted = first.inspect(data, frame_required);
  FUZZ_CHECK(second.inspect(data, frame_required) == accepted);
  FUZZ_CHECK(first.sequence_header_seen == second.sequence_header_seen);
  // The same unit again, against whatever the first call left behind.
  (void)first.inspect(data, !frame_required);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> buffer(data + 1, size - 1);
  check_annexb(buffer);
  check_length_prefixed(buffer, 1 + control % 4);
  FUZZ_CHECK(!length_prefixed_units(buffer, 0) && !length_prefixed_units(buffer, 5));
  check_av1(buffer, (control & 0x10) != 0);
  return 0;
}
