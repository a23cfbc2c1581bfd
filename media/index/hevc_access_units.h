#pragma once
// Access units (one coded picture each) of a raw HEVC elementary stream in
// Annex-B form, with the random-access facts a cut or a seek needs and the
// Dolby Vision RPU count per picture.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/index/nal_inventory.h"
#include "platform/files.h"

namespace veltrane::media::index {

struct HevcAccessUnit {
  std::uint64_t first_nal_offset = 0;  // the opening first slice, first byte after its start code
  std::uint64_t last_nal_end = 0;      // end of the last unit counted here
  std::uint64_t nal_count = 0;         // at least 1
  bool random_access = false;          // any IRAP slice (types 16..23)
  std::uint64_t rpu_count = 0;         // Dolby Vision RPU units (type 62)
  std::uint32_t random_access_nal_type = 0;  // the last IRAP slice's type, 0 when none
  bool closed_random_access = false;   // that type is BLA or IDR (16..20); CRA is open
  std::uint32_t vcl_nal_type = 0;      // type of the opening slice
  friend bool operator==(const HevcAccessUnit&, const HevcAccessUnit&) = default;
};

struct HevcAccessUnitIndex {
  std::uint64_t input_bytes = 0;
  std::vector<HevcAccessUnit> access_units;  // stream order; position = index

  // "hevc-access-unit-index-v2", one line.
  std::string to_json() const;
};

// Groups the units from each first slice (first_slice_segment_in_pic_flag) up
// to the next: what precedes a picture's first slice counts in the previous
// access unit, and units before the first picture count nowhere. Never fails;
// data without start codes or first slices gives no access units.
HevcAccessUnitIndex index_hevc_annex_b(std::span<const std::uint8_t> bytes);

// Same, scanning into `units`, whose list a caller indexing many buffers keeps.
HevcAccessUnitIndex index_hevc_annex_b(std::span<const std::uint8_t> bytes, NalInventory& units);

// The same of the first `file.size()` bytes of `file`, read forward through its
// descriptor in pieces (scan_annex_b_file): a stream of any length indexes in
// a piece's memory, and a file cut short meanwhile gives the index of the
// bytes it still had. Empty on a read error.
std::optional<HevcAccessUnitIndex> index_hevc_annex_b_file(const platform::ReadOnlyFile& file,
                                                           std::size_t piece_bytes = std::size_t{1} << 20);

}  // namespace veltrane::media::index
