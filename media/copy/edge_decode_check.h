#pragma once
// Whether a copied video plays at both of its ends, decoded from the file as
// a player would meet it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;

namespace veltrane::media {

// Packets of the last group a reader holds before it decodes them; a longer
// group is read from the file a second time instead.
inline constexpr std::size_t kEdgeGroupBytesHeld = 64u << 20;

// The first picture of the primary video of `path` decodes, and so does every
// picture of its last group: from its last random-access packet on, each
// packet shown at or after that picture gives one clean picture. A copy that
// starts on a picture needing earlier ones, or ends with pictures whose anchor
// it left out, fails here even when its packets are the source's own. False
// also when the file or its decoder cannot be opened. The file is read once
// (twice when its last group holds more than `group_bytes_held`).
bool copied_video_edges_decode(const std::string& path, std::size_t group_bytes_held = kEdgeGroupBytesHeld);

// The decoder both readings judge pictures with: the head's first picture
// must be clean, then every picture of the last group shown from its first.
struct EdgeDecoder {
  ffmpeg::CodecContextHandle context;
  ffmpeg::FrameHandle frame;
  bool head_done = false;
  bool in_group = false;
  std::int64_t group_first_pts = 0;  // AV_NOPTS_VALUE when unset
  std::uint64_t group_pictures = 0;  // clean pictures of the group decoded

  bool open(const AVCodecParameters* parameters, AVRational time_base);
  // Sends `packet` (null: the end of the stream) and judges every picture
  // that comes out; false on a decode error or an unclean picture that counts.
  bool decode(const AVPacket* packet);
};

// The same check fed by a reading of the file someone makes anyway: every
// packet read goes to `observe` in file order, and `finish` gives the verdict
// after the last. The head is decoded as it arrives; the packets since the
// latest random-access packet are held (references, not copies) and decoded
// at the end. `path` is read again only for a last group over the limit.
class VideoEdgeDecode {
 public:
  VideoEdgeDecode(const std::string& path, const AVFormatContext* input,
                  std::size_t group_bytes_held = kEdgeGroupBytesHeld);
  void observe(const AVPacket& packet);
  bool finish();

 private:
  bool open_decoder();
  void end_head();

  const std::string& path_;
  const AVFormatContext* input_;
  std::size_t limit_;
  int stream_ = -1;
  const AVCodecParameters* parameters_ = nullptr;
  EdgeDecoder decoder_;
  std::uint64_t video_packets_ = 0;
  std::uint64_t group_first_ = 0;           // decode-order number of the last group's random-access packet
  std::int64_t group_first_pts_ = 0;        // its presentation time (AV_NOPTS_VALUE when unset)
  std::uint64_t group_pictures_ = 0;        // its packets shown at or after that time
  std::vector<ffmpeg::PacketHandle> held_;  // the group's packets, while within the limit
  std::size_t held_bytes_ = 0;
  bool overflowed_ = false;
  bool failed_ = false;
};

}  // namespace veltrane::media
