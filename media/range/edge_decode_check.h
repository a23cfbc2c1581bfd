#pragma once
// Whether a copied video plays at both of its ends, decoded from the file as
// a player would meet it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/copy/audit_passes.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;

namespace veltrane::media::range {

// Packets of the last group a reader holds before it decodes them; a longer
// group is read from the file a second time instead.
inline constexpr std::size_t kEdgeGroupBytesHeld = 64u << 20;

// The first picture of the primary video of `path` decodes, and so does every
// picture of its last group: from its last random-access packet on, each
// packet shown at or after that picture gives one clean picture. A copy that
// starts on a picture needing earlier ones, or ends with pictures whose anchor
// it left out, fails here even when its packets are the source's own. False
// also when the file or its decoder cannot be opened. The file is read once
// (twice when its last group holds more than `group_bytes_held`); with
// `decode_ahead` its tail is read a second time to decode the last group
// while the reading goes on (see VideoEdgeDecode).
bool copied_video_edges_decode(const std::string& path, std::size_t group_bytes_held = kEdgeGroupBytesHeld,
                               bool decode_ahead = true);

// What a decoder is given of one packet (its payload's digest, times and
// flags): two packets with equal seals decode alike.
struct PacketSeal {
  copy::PayloadDigest data;
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t duration = 0;
  int flags = 0;
  friend bool operator==(const PacketSeal&, const PacketSeal&) = default;
};
// False for a packet with side data, which a seal does not cover. `digest`,
// when given, is that of the packet's payload, already made.
bool seal_packet(copy::PayloadDigester& digester, const AVPacket& packet, const copy::PayloadDigest* digest,
                 PacketSeal& seal);

// The decoder both readings judge pictures with: the head's first picture
// must be clean, then every picture of the last group shown from its first.
struct EdgeDecoder {
  ffmpeg::CodecContextHandle context;
  ffmpeg::FrameHandle frame;
  bool head_done = false;
  bool in_group = false;
  std::int64_t group_first_pts = 0;  // AV_NOPTS_VALUE when unset
  std::uint64_t group_pictures = 0;  // clean pictures of the group decoded

  // `frame_threads`: the pictures are decoded in several at a time, for a
  // whole group decoded beside a reading that waits for its verdict.
  bool open(const AVCodecParameters* parameters, AVRational time_base, bool frame_threads = false);
  // Sends `packet` (null: the end of the stream) and judges every picture
  // that comes out; false on a decode error or an unclean picture that counts.
  bool decode(const AVPacket* packet);
};

// The same check fed by a reading of the file someone makes anyway: every
// packet read goes to `observe` in file order, and `finish` gives the verdict
// after the last. The head is decoded as it arrives; the packets since the
// latest random-access packet are held (references, not copies) and decoded
// at the end. `path` is read again only for a last group over the limit.
// With `decode_ahead`, a thread reads the file's tail from the start of the
// reading and decodes its last group meanwhile, and nothing is held once it decodes;
// `finish` takes that verdict when the thread's packets have the seals of
// the ones read here (data, times and flags alike), else it decodes the held
// packets, or reads the file a second time.
class VideoEdgeDecode {
 public:
  VideoEdgeDecode(const std::string& path, const AVFormatContext* input,
                  std::size_t group_bytes_held = kEdgeGroupBytesHeld, bool decode_ahead = true);
  ~VideoEdgeDecode();
  VideoEdgeDecode(const VideoEdgeDecode&) = delete;
  VideoEdgeDecode& operator=(const VideoEdgeDecode&) = delete;
  // `digest`, when given, is the digest of the packet's payload the caller made anyway.
  void observe(const AVPacket& packet, const copy::PayloadDigest* digest);
  bool finish();

 private:
  class LastGroupAhead;

  bool open_decoder();
  void end_head();
  // The verdict of the thread's decode when it decoded the held group; empty otherwise.
  std::optional<bool> ahead_verdict();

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
  bool overflowed_ = false;                 // not all of the group's packets are held
  copy::PayloadDigester digester_;
  std::vector<PacketSeal> seals_;           // the group's packets, when sealed from its start
  bool sealed_ = false;
  bool failed_ = false;
  bool decode_ahead_ = false;
  std::unique_ptr<LastGroupAhead> ahead_;
};

}  // namespace veltrane::media::range
