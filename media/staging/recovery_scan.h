#pragma once
// The damage scan: one read of the recording that records every packet,
// splits the video into sections that each start at a random-access picture,
// notes where the video timeline jumps, and marks what is damaged. Each
// section is decoded from its own random-access picture by a fresh decoder;
// the whole video once more by one continuous (audit) decoder, whose damaged
// pictures damage the section their packet belonged to.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <vector>

#include "media/copy/export_progress.h"
#include "media/index/nal_inventory.h"
#include "media/staging/recovery_streams.h"
#include "media/staging/recovery_records.h"

namespace veltrane::media::staging::recovery {

// One video section, from its random-access packet to the next one.
struct Group {
  std::int64_t start_us = 0;  // time of the random-access picture
  std::int64_t end_us = 0;    // grows to the latest picture's end; the next start once it opens
  std::uint64_t packets = 0;
  std::uint64_t decoded_frames = 0;
  std::uint64_t leading_packets = 0;  // shown before start_us
  bool damaged = false;
  bool drop_leading = false;  // the plan's
  std::int64_t earliest_us = std::numeric_limits<std::int64_t>::max();
  bool closed = false;  // opened by an IDR picture
  std::uint64_t leading_decoded_frames = 0;
};

// A run of the video timeline without a jump: from packet first_packet on,
// raw times minus offset_us are on the corrected timeline.
struct Epoch {
  std::uint64_t first_packet = 0;
  std::int64_t offset_us = 0;
};

struct ScanCounters {
  std::uint64_t bad_audio_packets = 0;
  std::uint64_t bad_teletext_packets = 0;
  std::uint64_t timestamp_discontinuities = 0;
};

struct DamageScan {
  std::vector<Group> groups;
  std::vector<Epoch> epochs;
  ScanCounters counters;
};

// Reads `recording` (as inspected) to its end, appending one record per
// packet to `records`. `input_size` scales the progress ("Scanning frames and
// audio for damage", 0 ... 0.5). Damage only marks records and sections;
// what throws is cancellation, a stream added after inspection, a read error
// before the end, a recording without video sections, and the decoders' own
// refusals.
DamageScan scan_recording(Recording& recording, std::uint64_t input_size, PacketRecords& records,
                          const std::filesystem::path& cancel_file, copy::ExportProgressReporter& progress);

// Whether a key-flagged packet opens a section, and with an IDR picture.
struct RandomAccess {
  bool random_access = false;
  bool closed = false;
};
RandomAccess classify_random_access(const index::NalInventory& inventory);

}  // namespace veltrane::media::staging::recovery
