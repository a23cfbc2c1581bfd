#pragma once
// Picture-type letters of preview pictures. FFmpeg tells a decoded picture
// only as intra, predicted or bidirectional; the editor also tells IDR
// pictures (H.264 and HEVC instantaneous decoder refresh) apart from other
// intra pictures. The tracker watches the packets fed to a decoder and
// remembers the timestamps of those that carry an IDR picture.

#include <cstdint>
#include <optional>
#include <set>

#include "media/index/nal_inventory.h"

struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

namespace veltrane::media::preview {

inline constexpr std::size_t max_idr_timestamps = 128;

struct PreviewPictureTypes {
  std::int32_t codec_id = 0;       // FFmpeg codec id; only H.264 and HEVC are examined
  std::int32_t length_size = 0;    // bytes of each unit's length prefix; 0 or less: Annex-B
  std::set<std::int64_t> idr_timestamps;  // at most max_idr_timestamps, the largest kept
  index::NalInventory inventory;          // reused by every Annex-B packet

  // Starts over for a stream: no timestamps, its codec, and the prefix size of
  // its configuration record (avcC byte 4, hvcC byte 21) when it has one.
  void reset(const AVCodecParameters* parameters);

  // Records the packet's pts when the packet carries an IDR picture.
  void packet(const AVPacket* packet);

  // The letter of a decoded picture: 'D' for an intra picture whose timestamp
  // was recorded, 'I' for other intra pictures, else FFmpeg's letter.
  char letter(const AVFrame* frame) const;
  char letter(int picture_type, std::optional<std::int64_t> timestamp) const;
};

}  // namespace veltrane::media::preview
