#pragma once
// MPEG transport streams with H.264 video and hand-built LOAS/LATM audio,
// written through FFmpeg's mpegts muxer: the LATM frames come from
// latm_frame, so a test chooses each packet's channel configuration and which
// packets are damaged, which no encoder would make.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace veltrane::media::test {

struct LatmTrack {
  int channels = 2;  // channel configuration of the packets before the first change
  // (first packet, channel configuration) from that packet on, ascending.
  std::vector<std::pair<int, int>> channel_changes;
  // Packets whose LATM frame announces a payload longer than it carries.
  std::vector<int> broken_packets;
};

struct LatmTransportOptions {
  int frames = 50;  // 64x64 H.264 pictures at 25 fps, a key picture every 10
  std::vector<LatmTrack> tracks{LatmTrack{}};
  // One AAC frame (1024 samples at 48 kHz) per packet from the first
  // picture's time; 0 covers the pictures.
  int audio_packets = 0;
  bool klv_data = false;  // a KLV data stream after the audio
};

// Writes the stream to `path` (streams: video, the tracks in order, then the
// data stream). Throws std::runtime_error on failure.
void write_latm_transport_stream(const std::filesystem::path& path, const LatmTransportOptions& options);

// The raw AAC payload the writer puts into packet `packet` of track `track`.
std::vector<std::uint8_t> latm_test_payload(int track, int packet);

}  // namespace veltrane::media::test
