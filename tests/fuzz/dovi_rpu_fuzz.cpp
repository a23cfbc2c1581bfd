// Dolby Vision RPU reader and writer on arbitrary bytes (one NAL unit without
// start code). A unit that reads writes back as itself when its flag stays and
// it was escaped canonically; a set flag reads back set with every extension
// block still in place.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "media/foundation/bitstream/dovi_rpu.h"
#include "media/foundation/bitstream/nal_scan.h"
#include "tests/fuzz/fuzz_check.h"

using namespace veltrane::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const bitstream::DoviRpuParse parse = bitstream::parse_dovi_rpu(input);
  if (!parse.rpu) {
    FUZZ_CHECK(!parse.error.empty());
    return 0;
  }
  const bitstream::DoviRpu& rpu = *parse.rpu;
  const std::vector<std::uint8_t> same = bitstream::write_dovi_rpu(rpu, rpu.scene_refresh_flag);
  std::vector<std::uint8_t> canonical{input[0], input[1]};
  bitstream::nal_scan::append_emulation_prevented(
      canonical, bitstream::nal_scan::remove_emulation_prevention(input.subspan(2), false));
  if (std::span<const std::uint8_t>(canonical).size() == size &&
      std::equal(canonical.begin(), canonical.end(), input.begin())) {
    FUZZ_CHECK(same == canonical);
  }
  if (!rpu.has_dm_data) return 0;
  const bitstream::DoviRpuParse refreshed = bitstream::parse_dovi_rpu(bitstream::write_dovi_rpu(rpu, 1));
  FUZZ_CHECK(refreshed.rpu);
  FUZZ_CHECK(refreshed.rpu->scene_refresh_flag == 1);
  FUZZ_CHECK(refreshed.rpu->ext_block_count == rpu.ext_block_count);
  FUZZ_CHECK(refreshed.rpu->ext_set_count == rpu.ext_set_count);
  return 0;
}
