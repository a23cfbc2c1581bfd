#pragma once
// The one decode loop behind every proof of the legacy-timing staging: each
// compressed packet of one video stream and each decoded picture go to
// callbacks, and every picture names the packet that produced it (its ordinal
// among the packets submitted, carried through the decoder's reordering and
// frame threads as the packet tag). Packed MPEG-4 may be unpacked on the way
// (one picture per packet). Pictures arrive in display order with the SHA-256
// of their visible pixels, by which pictures are compared.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVFrame;
struct AVPacket;
struct AVStream;

namespace veltrane::media::staging {

using Sha256 = std::array<std::uint8_t, 32>;

using ScannedPacket = std::function<void(const AVPacket& packet)>;
using ScannedPicture = std::function<void(const AVFrame& picture, std::uint64_t ordinal, const Sha256& pixels)>;

// Decodes stream `stream` of `path` to its end, 8 decoder threads, through the
// unpacker when `unpack`; `pixels` is `picture_digest(picture)`, computed on
// worker threads beside the decode. Every failure is a runtime error ("cannot
// read staged video", "corrupt decoded picture", "ambiguous video packet
// mapping", "source read failed", ...) raised after every picture decoded
// before it was handed over; the callbacks' exceptions pass through.
void scan(const std::string& path, int stream, bool unpack, const ScannedPacket& on_packet,
          const ScannedPicture& on_picture);

// SHA-256 of the visible pixels of a picture in system memory, planes one after
// another and rows without padding, so line padding never counts.
Sha256 picture_digest(const AVFrame& picture);

// SHA-256 of `size` bytes.
Sha256 digest(const std::uint8_t* data, std::size_t size);

// The initialised "mpeg4_unpack_bframes" filter for `stream`; empty when
// `unpack` is false. Throws "Xvid unpacker unavailable", "unpacker parameters
// failed" or "unpacker initialization failed".
ffmpeg::BsfHandle unpack_filter(const AVStream* stream, bool unpack);

}  // namespace veltrane::media::staging
