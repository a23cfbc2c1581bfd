#pragma once
// Lists the NAL units of an H.264 or HEVC buffer in Annex-B byte-stream form
// and classifies each by its type. The inventory holds positions into the
// caller's buffer; it never copies payload bytes and never fails. A file is
// scanned by reading it forward in pieces, never by mapping it: a file another
// process cuts short while it is scanned then ends the scan early (which the
// caller's source check names) instead of faulting on a page past its end.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"

namespace veltrane::media::index {

enum class Codec : std::int32_t {
  h264 = 0,
  hevc = 1,
};

struct NalUnit {
  std::uint64_t offset = 0;  // first byte after the start code (the header byte)
  std::uint64_t size = 0;    // up to the next start code or the end; at least 1
  std::uint32_t type = 0;
  bool parameter_set = false;
  bool sei = false;
  bool random_access = false;
  bool dolby_vision_rpu = false;
};

struct NalInventory {
  Codec codec = Codec::h264;
  std::uint64_t input_bytes = 0;
  std::vector<NalUnit> nal_units;
};

NalInventory inventory_annex_b(Codec codec, std::span<const std::uint8_t> bytes);

// Same scan, into an inventory the caller keeps, so that a loop over many
// packets reuses one unit list instead of allocating per packet.
void inventory_annex_b_into(NalInventory& inventory, Codec codec, std::span<const std::uint8_t> bytes);

// The bytes of a unit from its header on that a file scan hands its visitor:
// enough for every flag read near a unit's start (HEVC's first-slice flag
// lies at most six bytes in). Fewer only where the file ends.
inline constexpr std::size_t kNalHeadBytes = 8;

// One unit of a file scan, with its first kNalHeadBytes bytes.
using NalVisitor = std::function<void(const NalUnit& unit, std::span<const std::uint8_t> head)>;

// The scan of the first `file.size()` bytes of `file` (its size when it was
// opened), read through its descriptor in pieces of `piece_bytes`, handing each
// unit to `visit` in order: the units of inventory_annex_b over the same bytes.
// The number of bytes scanned (fewer than the size when the file was cut short
// meanwhile), or empty on a read error.
std::optional<std::uint64_t> scan_annex_b_file(const platform::ReadOnlyFile& file, Codec codec, const NalVisitor& visit,
                                               std::size_t piece_bytes = std::size_t{1} << 20);

// The inventory of a file by that scan; empty on a read error.
std::optional<NalInventory> inventory_annex_b_file(const platform::ReadOnlyFile& file, Codec codec);

// "metadata-lab-report-v1": codec, size, flag counts and every unit.
std::string to_json(const NalInventory& inventory);

}  // namespace veltrane::media::index
