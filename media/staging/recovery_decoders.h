#pragma once
// Pieces every pass of the recording repair shares: opening the recording,
// the cancel probe, the decoder wrapper that counts and judges the pictures
// it returns, and the structure check of one DVB teletext packet.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVFrame;
struct AVPacket;
struct AVStream;

namespace veltrane::media::staging::recovery {

// The recording with stream information read. keep_teletext_timestamps keeps
// teletext packets' own times instead of the demuxer's programme-clock ones.
// Throws "Could not inspect the recording".
ffmpeg::FormatInputHandle open_recording(const std::filesystem::path& path, bool keep_teletext_timestamps);

// Throws "Recovery cancelled" once anything stands at `cancel_file` (a file,
// a folder, a dangling link); an empty path never cancels.
void check_cancel(const std::filesystem::path& cancel_file);

// What one send or receive saw: a code FFmpeg refused the packet or failed
// with outside any picture, and whether every tested picture was clean.
struct DecodeResult {
  bool accepted = true;
  bool pictures_clean = true;
  bool clean() const { return accepted && pictures_clean; }
};

// One opened decoder and what the repair counts of its output. A section
// decoder sets threshold_pts to its random-access picture's timestamp:
// pictures before it (leading pictures) are counted, never judged.
struct Decoder {
  ffmpeg::CodecContextHandle context;
  ffmpeg::FrameHandle frame;
  std::uint64_t frames = 0;  // subtitles decoded, for a subtitle decoder
  std::uint64_t frames_before_threshold = 0;
  std::int64_t threshold_pts = std::numeric_limits<std::int64_t>::min();  // stream time base; unset: all judged
  bool threshold_key_seen = false;  // an intra picture came out at exactly threshold_pts
  std::vector<std::int64_t> video_pts;  // kept only when collect_video_pts
  std::function<void(AVFrame*)> on_frame;  // every picture, before it is released
  bool collect_video_pts = false;

  Decoder() = default;
  Decoder(Decoder&&) noexcept = default;
  Decoder& operator=(Decoder&&) noexcept = default;
  ~Decoder() = default;

  // Decodes `packet` carrying `tag` to the pictures made from it
  // (ffmpeg::frame_packet_tag); a null packet drains (tag -1).
  DecodeResult send(const AVPacket* packet, std::int64_t tag = 0);
  DecodeResult receive();
  bool is_open() const { return context != nullptr; }
};

// A decoder opened for `stream`: FFmpeg's preferred decoder for the codec,
// every bitstream error detected (error recognition 0x10007), 4 threads but
// for H.264, whose frame and slice threads hide concealed pictures. Throws
// "A retained stream has no available decoder" or "Could not open a
// retained stream decoder".
Decoder decoder_for(const AVStream* stream);

// The PES payload of one DVB teletext packet (EN 300 472): a data identifier
// of 0x10..0x1F, the same as `data_identifier` when that is set (0 or more),
// then whole data units: teletext (0x02, 0x03) of 44 bytes with framing code
// 0xE4 and line offset 0 or 7..22, or stuffing (0xFF). Stores the identifier
// on success.
bool valid_teletext(const AVPacket* packet, int& data_identifier);

}  // namespace veltrane::media::staging::recovery
