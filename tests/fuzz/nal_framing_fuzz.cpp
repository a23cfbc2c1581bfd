// NAL framing on arbitrary bytes: Annex-B and length-prefixed splitting, the
// selection of one HEVC unit by type, the container inventory's packet walk
// with its SEI hashing, and the AV1 temporal-unit checker. The
// first byte picks the length-field sizes, the selection's payload-byte filter
// and the AV1 mode, the rest is the buffer. Accepted splits re-frame to buffers
// that split the same way; a selected unit is one unit of the buffer.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cli/container_inventory.h"
#include "media/boundary/hevc_metadata_nal.h"
#include "media/foundation/bitstream/av1_temporal_unit.h"
#include "media/foundation/bitstream/h264_config.h"
#include "media/foundation/bitstream/nal_units.h"
#include "tests/fuzz/fuzz_check.h"

using namespace veltrane;
using namespace veltrane::media;

namespace {

std::vector<std::uint8_t> joined(const bitstream::NalUnitBytesList& units, std::size_t start_code) {
  std::vector<std::uint8_t> out;
  for (const auto& unit : units) {
    out.insert(out.end(), start_code - 1, 0);
    out.push_back(1);
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::vector<std::uint8_t> prefixed(const bitstream::NalUnitBytesList& units, std::uint64_t length_size) {
  std::vector<std::uint8_t> out;
  for (const auto& unit : units) {
    for (std::uint64_t i = length_size; i > 0; --i) out.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * (i - 1))));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

void check_annexb(std::span<const std::uint8_t> data) {
  const auto units = bitstream::annexb_units(data);
  if (!units) return;
  FUZZ_CHECK(!units->empty());
  std::size_t total = 0;
  for (const auto& unit : *units) {
    FUZZ_CHECK(!unit.empty() && unit.back() != 0);
    total += unit.size() + 3;
  }
  FUZZ_CHECK(total <= data.size());
  FUZZ_CHECK(bitstream::annexb_units(joined(*units, 4)) == units);
  FUZZ_CHECK(bitstream::annexb_units(joined(*units, 3)) == units);
  // Re-framed with 4-byte lengths, the same units come back.
  FUZZ_CHECK(bitstream::length_prefixed_units(bitstream::h264_matroska_payload(data), 4) == units);
}

void check_length_prefixed(std::span<const std::uint8_t> data, std::uint64_t length_size) {
  const auto units = bitstream::length_prefixed_units(data, length_size);
  if (!units) {
    FUZZ_CHECK(!bitstream::length_prefixed_units(data, length_size));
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

bool holds_unit(const std::optional<bitstream::NalUnitBytesList>& units, std::span<const std::uint8_t> unit) {
  return units &&
         std::ranges::any_of(*units, [&](const bitstream::NalUnitBytes& u) { return std::ranges::equal(u, unit); });
}

void check_selected(std::span<const std::uint8_t> packet, std::uint64_t length_size, std::int32_t first_payload_byte) {
  for (const std::uint32_t type : {1U, 39U, 62U}) {
    const auto nal = boundary::selected_hevc_nal(packet, type, length_size, first_payload_byte);
    if (nal.empty()) continue;
    FUZZ_CHECK(nal.size() >= 6 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1);
    const std::span<const std::uint8_t> unit(nal.begin() + 4, nal.end());
    FUZZ_CHECK(unit[0] < 0x80 && ((unit[0] >> 1) & 0x3F) == type && (unit[1] & 7) != 0);
    FUZZ_CHECK(first_payload_byte < 0 || (unit.size() > 2 && unit[2] == first_payload_byte));
    if (length_size != 0) {
      FUZZ_CHECK(holds_unit(bitstream::length_prefixed_units(packet, length_size), unit));
    } else {
      FUZZ_CHECK(holds_unit(bitstream::length_prefixed_units(packet, 4), unit) ||
                 holds_unit(bitstream::annexb_units(packet), unit));
    }
  }
}

// Every unit lies inside the packet, units do not overlap, and counting the
// same packet again finds no new SEI content.
void check_packet_walk(std::span<const std::uint8_t> packet) {
  const std::uint8_t* next_free = packet.data();
  std::uint64_t units = 0;
  cli::walk_packet_nals(packet, [&](std::span<const std::uint8_t> unit) {
    FUZZ_CHECK(!unit.empty() && unit.data() >= next_free && unit.data() + unit.size() <= packet.data() + packet.size());
    next_free = unit.data() + unit.size();
    ++units;
  });
  FUZZ_CHECK(units <= packet.size());
  cli::PacketNalTally tally;
  cli::DistinctHashes hashes;
  cli::tally_packet_nals(packet, tally, hashes);
  FUZZ_CHECK(tally.sei_nals + tally.rpu_nals <= units && hashes.size() <= tally.sei_nals);
  const std::uint64_t variants = hashes.size();
  cli::tally_packet_nals(packet, tally, hashes);
  FUZZ_CHECK(hashes.size() == variants);
}

void check_av1(std::span<const std::uint8_t> data, bool frame_required) {
  bitstream::Av1TemporalUnitFraming first;
  bitstream::Av1TemporalUnitFraming second;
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
  FUZZ_CHECK(!bitstream::length_prefixed_units(buffer, 0) && !bitstream::length_prefixed_units(buffer, 5));
  constexpr std::uint64_t selection_length_sizes[] = {0, 4, 2, 1};
  check_selected(buffer, selection_length_sizes[control >> 6], (control & 0x20) != 0 ? 0x19 : -1);
  check_packet_walk(buffer);
  check_av1(buffer, (control & 0x10) != 0);
  return 0;
}
