#include "media/foundation/ffmpeg/broken_off_packet.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace veltrane::media::ffmpeg {
namespace {

unsigned byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

unsigned be16(std::string_view bytes, std::size_t at) { return (byte_at(bytes, at) << 8) | byte_at(bytes, at + 1); }

bool starts_pes(std::string_view bytes, std::size_t at) {
  return at + 4 <= bytes.size() && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1;
}

// A stream id whose PES packets carry a stream's coded data: private stream
// 1, MPEG audio, MPEG video, extended stream ids.
bool carries_media(unsigned stream_id) {
  return stream_id == 0xBD || (stream_id >= 0xC0 && stream_id <= 0xEF) || stream_id == 0xFD;
}

// The last PES packet seen of one stream.
struct OpenPes {
  std::int64_t start = 0;
  std::int64_t declared = 0;
  std::int64_t held = 0;
  bool closed = false;  // something marks its end in the bytes that follow it
};

BrokenOffPacket broken(int stream_id, const OpenPes& pes) {
  BrokenOffPacket packet;
  packet.stream_id = stream_id;
  packet.packet_start = pes.start;
  packet.declared = pes.declared;
  packet.held = pes.held;
  packet.unmarked = pes.held >= pes.declared;
  return packet;
}

// The last packets that are not whole: shorter than they declare, or, where
// a declared length does not end the coded frame (`length_closes` false: a
// program stream's frames span several PES packets), with nothing marking
// their end.
std::vector<BrokenOffPacket> broken_at_end(const std::map<int, OpenPes>& last, bool length_closes) {
  std::vector<BrokenOffPacket> packets;
  for (const auto& [id, pes] : last) {
    const bool whole = pes.held >= pes.declared && ((length_closes && pes.declared > 0) || pes.closed);
    if (!whole) packets.push_back(broken(id, pes));
  }
  std::sort(packets.begin(), packets.end(),
            [](const BrokenOffPacket& a, const BrokenOffPacket& b) { return a.packet_start < b.packet_start; });
  return packets;
}

struct PacketGrid {
  int size = 0;
  int lead = 0;  // bytes before the sync byte: M2TS's 4-byte arrival time
  std::int64_t start = 0;
};

// The grid of the transport packets at the file's end: the last five whole
// packets at one of the three packet sizes each begin with a sync byte. Read
// from the end, since a run of other bytes inside the file (a recorder's
// padding) moves the grid the file began with.
std::optional<PacketGrid> packet_grid(std::string_view tail, std::int64_t tail_offset) {
  constexpr std::array<PacketGrid, 3> kinds = {PacketGrid{188, 0, 0}, PacketGrid{192, 4, 0}, PacketGrid{204, 0, 0}};
  for (const PacketGrid& kind : kinds) {
    const auto size = static_cast<std::size_t>(kind.size);
    for (std::size_t phase = 0; phase < size && phase < tail.size(); ++phase) {
      const std::size_t whole = (tail.size() - phase) / size;
      if (whole < 5) break;
      bool synced = true;
      for (std::size_t k = whole - 5; k < whole && synced; ++k) {
        synced = tail[phase + static_cast<std::size_t>(kind.lead) + k * size] == 0x47;
      }
      if (synced) return PacketGrid{kind.size, kind.lead, tail_offset + static_cast<std::int64_t>(phase)};
    }
  }
  return std::nullopt;
}

// Whether a transport packet's adaptation field holds stuffing: a multiplexer
// fills the packet that carries the end of a PES packet that way, since the
// next PES packet of the stream begins in a transport packet of its own.
bool holds_stuffing(std::string_view packet) {
  const unsigned length = byte_at(packet, 4);
  if (length == 0) return true;  // the one stuffing byte
  const unsigned flags = byte_at(packet, 5);
  std::size_t used = 1;
  if (flags & 0x10) used += 6;  // PCR
  if (flags & 0x08) used += 6;  // OPCR
  if (flags & 0x04) used += 1;  // splice countdown
  if ((flags & 0x02) && 5 + used < packet.size()) used += 1 + byte_at(packet, 5 + used);  // private data
  if ((flags & 0x01) && 5 + used < packet.size()) used += 1 + byte_at(packet, 5 + used);  // extension
  return length > used;
}

// Where the payload of the PES packet at `at` begins: after an MPEG-2 header
// its stated length, after an MPEG-1 header its stuffing, buffer size and
// time stamps.
std::size_t pes_payload(std::string_view bytes, std::size_t at) {
  std::size_t next = at + 6;
  if (next < bytes.size() && (byte_at(bytes, next) & 0xC0) == 0x80) {
    return next + 3 < bytes.size() ? next + 3 + byte_at(bytes, next + 2) : bytes.size();
  }
  while (next < bytes.size() && byte_at(bytes, next) == 0xFF) ++next;
  if (next < bytes.size() && (byte_at(bytes, next) & 0xC0) == 0x40) next += 2;
  if (next >= bytes.size()) return bytes.size();
  const unsigned marker = byte_at(bytes, next) & 0xF0;
  return next + (marker == 0x20 ? 5 : marker == 0x30 ? 10 : 1);
}

}  // namespace

std::vector<BrokenOffPacket> find_broken_off_transport_packets(const StreamBytes& bytes) {
  const auto grid = packet_grid(bytes.tail, bytes.tail_offset);
  if (!grid || bytes.file_bytes <= grid->start) return {};
  const std::int64_t size = grid->size;
  const std::int64_t whole = (bytes.file_bytes - grid->start) / size;
  const std::int64_t rest = (bytes.file_bytes - grid->start) % size;

  std::map<int, OpenPes> last;
  const std::int64_t first = std::max<std::int64_t>(0, (bytes.tail_offset - grid->start + size - 1) / size);
  for (std::int64_t k = first; k < whole; ++k) {
    const std::int64_t offset = grid->start + k * size;
    const auto at = static_cast<std::size_t>(offset + grid->lead - bytes.tail_offset);
    if (at + 188 > bytes.tail.size()) break;
    const std::string_view packet = bytes.tail.substr(at, 188);
    if (packet[0] != 0x47) continue;
    const int pid = static_cast<int>(((byte_at(packet, 1) & 0x1F) << 8) | byte_at(packet, 2));
    const bool unit_start = (byte_at(packet, 1) & 0x40) != 0;
    const unsigned control = (byte_at(packet, 3) >> 4) & 3;
    std::size_t payload = 4;
    bool stuffed = false;
    if (control & 2) {
      payload = 5 + byte_at(packet, 4);
      if (payload > 188) continue;
      stuffed = holds_stuffing(packet);
    }
    if ((control & 1) == 0) continue;  // an adaptation field alone (a PCR) carries no part of a packet
    const auto carried = static_cast<std::int64_t>(188 - payload);
    if (unit_start) {
      if (payload + 6 <= 188 && starts_pes(packet, payload) && carries_media(byte_at(packet, payload + 3))) {
        last[pid] = OpenPes{offset, be16(packet, payload + 4), carried - 6, stuffed};
      } else {
        last.erase(pid);  // tables, not PES packets
      }
      continue;
    }
    const auto open = last.find(pid);
    if (open == last.end()) continue;
    open->second.held += carried;
    open->second.closed = stuffed;
  }

  std::vector<BrokenOffPacket> packets = broken_at_end(last, true);
  if (rest > 0) {
    BrokenOffPacket cut;
    // Counted from the file's start, on the grid the file ends with.
    cut.transport_packet = grid->start / size + whole;
    cut.transport_packet_size = grid->size;
    const std::int64_t header = grid->start + whole * size + grid->lead + 3 - bytes.tail_offset;
    if (header >= 0 && header <= static_cast<std::int64_t>(bytes.tail.size())) {
      const auto at = static_cast<std::size_t>(header - 3);
      if (bytes.tail[at] == 0x47) cut.stream_id = static_cast<int>(((byte_at(bytes.tail, at + 1) & 0x1F) << 8) |
                                                                   byte_at(bytes.tail, at + 2));
    }
    cut.held = rest;
    packets.insert(packets.begin(), cut);
  }
  return packets;
}

std::vector<BrokenOffPacket> find_broken_off_program_packets(const StreamBytes& bytes) {
  const std::string_view tail = bytes.tail;
  const std::string_view pack_start("\0\0\1\xBA", 4);
  std::size_t at = tail.find(pack_start);
  std::map<int, OpenPes> last;
  bool ended = false;
  while (at != std::string_view::npos && at + 4 <= tail.size()) {
    if (!starts_pes(tail, at)) {
      at = tail.find(pack_start, at + 1);
      continue;
    }
    const unsigned code = byte_at(tail, at + 3);
    if (code == 0xBA) {
      const bool mpeg2 = at + 5 <= tail.size() && (byte_at(tail, at + 4) & 0xC0) == 0x40;
      const std::size_t length = mpeg2 ? (at + 14 <= tail.size() ? 14 + (byte_at(tail, at + 13) & 7) : 14) : 12;
      at += length;
      continue;
    }
    if (code == 0xB9) {
      ended = true;
      at += 4;
      continue;
    }
    if (code < 0xB9) {  // a start code of the elementary stream: the walk lost the packets
      at = tail.find(pack_start, at + 1);
      continue;
    }
    const std::int64_t offset = bytes.tail_offset + static_cast<std::int64_t>(at);
    if (at + 6 > tail.size()) {
      if (carries_media(code)) last[0x100 | static_cast<int>(code)] = OpenPes{offset, 1, 0, false};
      break;
    }
    const std::size_t length = be16(tail, at + 4);
    if (carries_media(code)) {
      int id = 0x100 | static_cast<int>(code);
      if (code == 0xBD) {
        // Private stream 1: the substream number follows the header.
        const std::size_t sub = pes_payload(tail, at);
        id = sub < tail.size() && sub < at + 6 + length ? static_cast<int>(byte_at(tail, sub)) : -1;
      }
      const auto held = static_cast<std::int64_t>(std::min(length, tail.size() - at - 6));
      last[id] = OpenPes{offset, static_cast<std::int64_t>(length), held, false};
      ended = false;  // an end code before it ended an earlier program (files joined)
    }
    at += 6 + length;
  }
  if (ended) {
    for (auto& [id, pes] : last) pes.closed = true;
  }
  return broken_at_end(last, false);
}

}  // namespace veltrane::media::ffmpeg
