#pragma once
// Broadcast-like transport streams for tests: DVB teletext added to a
// generated TS through FFmpeg's muxer, damage done to a TS byte by byte at a
// chosen stream and place (as a bad reception leaves it), and two TS joined
// into one as a recorder that crossed a programme change writes them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veltrane::test {

struct TeletextTrack {
  std::string language = "deu";  // stream metadata "language"; empty for none
  int units = 3;                 // teletext data units per PES: 3 (139 bytes) or 7 (323 bytes)
  int data_identifier = 0x10;    // EBU data identifier, 0x10 ... 0x1F
  std::uint8_t page = 0x00;      // initial page of the teletext descriptor entry
};

// A DVB teletext PES payload: the data identifier, then `units` data units of
// 46 bytes (id 0x02 or 0x03, length 0x2C, line byte, framing code 0xE4, 42
// data bytes); packet `index` changes the data bytes.
std::vector<std::uint8_t> teletext_payload(int units, int data_identifier, int index);

// Copies the transport stream `source` to `output` and adds one DVB teletext
// stream per track after its streams (codec DVB_TELETEXT, a 2-byte descriptor
// entry as extradata), a packet every `period_ms` from the first packet's
// time to the last one's. Throws std::runtime_error.
void add_teletext_streams(const std::filesystem::path& source, const std::filesystem::path& output,
                          const std::vector<TeletextTrack>& tracks, int period_ms = 200);

struct ClipOptions;

// A generated transport stream of `clip` with one DVB teletext stream added
// (a packet every `period_ms`), written to `output`; the plain clip is left
// beside it as "plain.ts". Throws std::runtime_error.
void make_teletext_recording(const std::filesystem::path& output, const ClipOptions& clip, int period_ms = 200);

enum class TsDamage {
  cut_packets,       // `count` TS packets of the stream removed
  zero_run,          // the TS packet replaced by `zero_bytes` zero bytes
  continuity_error,  // the continuity counters jump by 8 at the TS packet
  lost_pes_start,    // the PES's first TS packet (payload_unit_start) removed
  payload_flips,     // `count` payload bytes inverted, TS and PES headers kept
};

struct TsDamageSpec {
  TsDamage kind = TsDamage::payload_flips;
  int stream_index = 0;  // the FFmpeg stream whose PID is damaged
  int pes = 0;           // the PES of that PID, counted from 0 in file order
  int packet = 0;        // the TS packet inside that PES (0: the one starting it)
  int count = 1;
  std::size_t zero_bytes = 188;
};

// Writes `source` with the damages done to `output`. Throws std::runtime_error
// when the source is not a plain 188-byte TS or a place does not exist.
void damage_transport_stream(const std::filesystem::path& source, const std::filesystem::path& output,
                             const std::vector<TsDamageSpec>& damages);

// The last transport packet of PID `pid` in the 188- or 192-byte transport
// stream `file`, which carries the end of its last PES packet with stuffing
// after it (as FFmpeg's multiplexer writes it): `fill` puts an H.264 filler
// data unit in the stuffing's place at the end of the payload (a whole
// stream whose last picture fills its transport packet, as a multiplexer
// may write it); otherwise that transport packet is left out (a picture
// broken off on a transport packet's edge). False where the stream has no
// such packet or too little stuffing to fill.
bool change_last_transport_packet(std::string& file, int pid, bool fill);

// `first` followed by `second`, the continuity counters of `second` going on
// from where `first` left each PID, so only the timestamps jump.
void join_transport_streams(const std::filesystem::path& first, const std::filesystem::path& second,
                            const std::filesystem::path& output);

// One run of pictures of one size.
struct PictureSizeRun {
  int width = 64;
  int height = 64;
  int frames = 1;
};

// A 25 fps H.264 transport stream whose picture size changes from run to run,
// as a recorder writes one across inserts of another size: each run coded on
// its own (starting with an IDR picture), its timestamps going on from the
// previous run's, the streams joined byte for byte. Throws std::runtime_error.
void write_picture_size_runs(const std::filesystem::path& output, const std::vector<PictureSizeRun>& runs);

}  // namespace veltrane::test
