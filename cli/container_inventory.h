#pragma once
// What a media file tells about its HDR and Dolby Vision signalling, in one
// "metadata-lab-container-v1" line: streams, packet side data, the prefix SEI
// and RPU units of the first video stream's packets, a sample decode, and
// whether this machine can encode HEVC Main10 with HDR10 and HDR10+ metadata.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "media/foundation/bitstream/nal_scan.h"

struct AVDynamicHDRPlus;

namespace veltrane::cli {

// The report of `input_path`; `decode_limit` frames at most are decoded (0: all),
// while the packet counts always cover the whole file. An input FFmpeg cannot
// open (a FIFO or folder included) gives {"error":"avformat_open_input failed"}.
std::string inventory_container(const std::string& input_path, std::uint64_t decode_limit);

// ---- The pieces of the inventory, exposed for tests ----

// Visits every NAL unit of one video packet (a non-empty span inside it).
// A packet holding a start code anywhere is Annex-B: units run from after a
// start code to the next one or the end, bytes before the first are skipped.
// Otherwise it is split at 4-byte big-endian lengths from offset 0, stopping at
// a length below 2 or one that would run past the packet.
template <typename Visit>
void walk_packet_nals(std::span<const std::uint8_t> packet, Visit&& visit) {
  const std::size_t size = packet.size();
  std::size_t pos = media::bitstream::nal_scan::next_start_code(packet, 0);
  if (pos < size) {
    while (pos < size) {
      const std::size_t begin = pos + media::bitstream::nal_scan::start_code_at(packet, pos);
      const std::size_t end = media::bitstream::nal_scan::next_start_code(packet, begin);
      if (end > begin) visit(packet.subspan(begin, end - begin));
      pos = end;
    }
    return;
  }
  std::uint64_t offset = 0;
  while (size - offset >= 4) {
    const std::uint64_t length = (std::uint64_t{packet[offset]} << 24) | (std::uint64_t{packet[offset + 1]} << 16) |
                                 (std::uint64_t{packet[offset + 2]} << 8) | std::uint64_t{packet[offset + 3]};
    offset += 4;
    if (length < 2 || length > size - offset) return;
    visit(packet.subspan(offset, length));
    offset += length;
  }
}

// The distinct 64-bit hashes seen: an open-addressing table of plain values,
// so a file with one new SEI per picture costs 8 bytes per distinct content
// (doubling when half full) and no allocation per entry.
class DistinctHashes {
 public:
  void insert(std::uint64_t hash);
  std::uint64_t size() const { return count_; }

 private:
  void grow();
  std::vector<std::uint64_t> slots_;  // 0 marks a free slot; the hash 0 is kept apart
  std::uint64_t count_ = 0;
  bool has_zero_ = false;
};

struct PacketNalTally {
  std::uint64_t sei_nals = 0;  // prefix SEI (HEVC type 39)
  std::uint64_t rpu_nals = 0;  // Dolby Vision RPU (type 62)
};

// Adds one packet's units, their types read with HEVC header syntax whatever
// the codec; each prefix SEI's bytes (header to end) hashed with FNV-1a 64.
void tally_packet_nals(std::span<const std::uint8_t> packet, PacketNalTally& tally, DistinctHashes& sei_hashes);

// The fixed HDR10+ metadata of the encoder probe: one full-picture window of a
// 64x64 picture with unit levels, a tone-mapping knee at one half and a
// 1000 cd/m2 target display.
void fill_probe_hdr10plus(AVDynamicHDRPlus& metadata);

struct Main10Probe {
  bool encoder_found = false;
  int open_error = 0;
  bool available = false;
  std::uint64_t encoded_frames = 0;
  std::uint64_t encoded_packets = 0;
  std::uint64_t hdr10_frames = 0;
  std::uint64_t hdr10plus_frames = 0;
  std::uint64_t hdr10plus_t35_bytes = 0;
  std::uint64_t hdr10plus_sei_bytes = 0;
};

// Five grey 64x64 Main10 pictures with HDR10 and HDR10+ side data through
// libx265, in memory; all counts 0 when the encoder is missing.
Main10Probe probe_main10_encoder();

}  // namespace veltrane::cli
