// The HEVC access-unit grouping on arbitrary bytes: access units come in stream
// order, lie inside the buffer, hold at least one unit, and the report text
// reads back to the same list.
#include <cstdint>
#include <span>

#include "media/index/hevc_access_units.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/hevc_access_unit_json.h"

using namespace veltrane::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One unit list for the whole run, as a caller indexing many buffers keeps it.
  static index::NalInventory units;
  const std::span<const std::uint8_t> bytes(data, size);
  const index::HevcAccessUnitIndex index = index::index_hevc_annex_b(bytes, units);
  FUZZ_CHECK(index.input_bytes == size);

  std::uint64_t previous_end = 0;
  for (const index::HevcAccessUnit& unit : index.access_units) {
    FUZZ_CHECK(unit.nal_count >= 1);
    FUZZ_CHECK(unit.first_nal_offset >= previous_end);  // in order, never overlapping
    FUZZ_CHECK(unit.first_nal_offset < unit.last_nal_end && unit.last_nal_end <= size);
    FUZZ_CHECK(unit.rpu_count < unit.nal_count);
    FUZZ_CHECK(unit.random_access == (unit.random_access_nal_type != 0));
    FUZZ_CHECK(!unit.random_access || (unit.random_access_nal_type >= 16 && unit.random_access_nal_type <= 23));
    FUZZ_CHECK(unit.closed_random_access == (unit.random_access_nal_type >= 16 && unit.random_access_nal_type <= 20));
    FUZZ_CHECK(unit.vcl_nal_type <= 31);
    previous_end = unit.last_nal_end;
  }
  FUZZ_CHECK(veltrane::test::parse_hevc_access_units(index.to_json()) == index.access_units);
  FUZZ_CHECK(index::index_hevc_annex_b(bytes).access_units == index.access_units);
  return 0;
}
