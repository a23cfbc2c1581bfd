#pragma once
// Dolby Vision RPU NAL units (HEVC type 62): a strict reader of the RPU syntax
// and a writer that changes only the scene-refresh flag. The writer copies
// every other span of bits as it was read, so coefficients, pivots and
// extension blocks reach the output exactly as the source coded them; only
// the alignment runs, the CRC and the escaping are made anew.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::media::bitstream {

struct DoviRpu {
  std::uint8_t nal_header[2] = {0, 0};
  // The RBSP after the 0x19 prefix up to the CRC (not covering it).
  std::vector<std::uint8_t> body;
  std::size_t trailing_zero_bytes = 0;  // zero bytes after the final 0x80

  std::uint32_t rpu_format = 0;
  std::uint32_t vdr_rpu_profile = 0;
  std::uint32_t vdr_rpu_level = 0;
  std::uint32_t bl_bit_depth = 0;
  std::uint32_t el_bit_depth = 0;
  std::uint32_t vdr_bit_depth = 0;
  bool bl_video_full_range = false;
  bool el_spatial_resampling_filter = false;
  bool disable_residual = false;
  bool use_prev_vdr_rpu = false;
  bool has_nlq = false;
  bool has_dm_data = false;
  std::uint32_t scene_refresh_flag = 0;
  std::uint32_t ext_block_count = 0;  // over both extension sets
  std::uint32_t ext_set_count = 0;    // 0 without DM data, else 1 or 2

  // Bit positions in `body`.
  std::uint64_t scene_refresh_begin = 0;
  std::uint64_t scene_refresh_end = 0;
  // Each extension set's zero run after its block count: [begin, end).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> alignment_runs;
  std::uint64_t syntax_end = 0;  // where the zero run before the CRC starts
};

struct DoviRpuParse {
  std::optional<DoviRpu> rpu;
  std::string error;  // set when rpu is empty
};

// Reads one RPU NAL unit given without start code: the two header bytes, then
// the escaped payload. A damaged unit (wrong prefix, CRC mismatch, truncation,
// non-zero alignment bits, a last non-zero byte other than 0x80) or syntax this
// layer cannot carry through unchanged gives an error text.
DoviRpuParse parse_dovi_rpu(std::span<const std::uint8_t> nal_unit);

// The NAL unit (header bytes, escaped payload, no start code) of `rpu` with
// its scene-refresh flag set to `scene_refresh_flag`. With the flag it was
// read with, a canonically escaped input comes back byte for byte.
// `rpu` must carry DM data when the flag differs from the one read.
std::vector<std::uint8_t> write_dovi_rpu(const DoviRpu& rpu, std::uint32_t scene_refresh_flag);

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection, no
// final xor) as the RPU's CRC field holds it.
std::uint32_t dovi_rpu_crc32(std::span<const std::uint8_t> bytes);

}  // namespace veltrane::media::bitstream
