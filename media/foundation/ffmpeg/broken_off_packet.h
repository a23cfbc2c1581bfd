#pragma once
// A transport or program stream whose file ends inside a packet: a recording
// or a copy broken off. FFmpeg's demuxers hand on the last packet of each
// stream at the end of the file whatever its length, so the broken piece
// would be copied as if it were a whole picture or audio frame. The bytes
// tell a packet broken off where it declares a length the file ends inside,
// or where the file ends inside a transport packet. A packet whose end
// nothing marks (no declared length and no stuffing in the transport packet
// that carries its end, or any program stream's last packet before its end
// code) may be whole as well: a multiplexer needs no stuffing where a
// packet's end fills its transport packet. Such a packet is `unmarked`, and
// only decoding it tells (broken_off_access_unit.h).

#include <cstdint>
#include <string_view>
#include <vector>

namespace veltrane::media::ffmpeg {

// The bytes the checks read: the file's last ones, from `tail_offset` to its end.
struct StreamBytes {
  std::string_view tail;
  std::int64_t tail_offset = 0;
  std::int64_t file_bytes = 0;
};

struct BrokenOffPacket {
  // The stream as FFmpeg's demuxer numbers it (AVStream::id): the PID in a
  // transport stream; in a program stream 0x100 and the PES stream id, or the
  // substream number of private stream 1 (AC-3, LPCM, subpictures); -1 when
  // the file ends before the packet names it.
  int stream_id = -1;
  std::int64_t packet_start = -1;   // the byte where the broken PES packet begins, -1 when unknown
  std::int64_t declared = 0;        // the length its header declares; 0: none (runs to its next start)
  std::int64_t held = 0;            // the bytes of it the file holds after its 6-byte start
  std::int64_t transport_packet = -1;  // a transport packet the file ends inside (0-based), else -1
  int transport_packet_size = 0;
  // Whole as far as its bytes go, its end marked by nothing: broken off only
  // if its last picture or frame does not decode.
  bool unmarked = false;
};

// The tail of the longest stretch a check reads: a PES packet declares at
// most 65535 bytes, which a sparse stream spreads over some megabytes.
inline constexpr std::int64_t kStreamTailBytes = 4 << 20;

// The broken-off packets of a transport stream (188-, 192- or 204-byte
// packets) in file order, unmarked ones among them: none for a stream whose
// every PES packet at its end is whole. A file that ends inside a transport
// packet breaks that one off.
std::vector<BrokenOffPacket> find_broken_off_transport_packets(const StreamBytes& bytes);

// The same for an MPEG program stream (.mpg, .vob): a PES packet whose
// declared length runs past the file's end, or (unmarked) each stream's last
// PES packet where no program end code follows. A picture or audio frame
// spans PES packets, and what follows a packet (another stream's packet,
// padding, header stuffing) is written mid-stream as well as at its end:
// only the end code tells that a stream's last packet ends its last frame.
std::vector<BrokenOffPacket> find_broken_off_program_packets(const StreamBytes& bytes);

}  // namespace veltrane::media::ffmpeg
