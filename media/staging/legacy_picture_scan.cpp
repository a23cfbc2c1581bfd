#include "media/staging/legacy_picture_scan.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/packet_tag.h"
#include "media/staging/legacy_picture_hashing.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <openssl/evp.h>

namespace veltrane::media::staging {
namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// SHA-256 runs at about 1.5 GB/s a core, while a light 1080p H.264 stream
// decodes at over 1,600 pictures (5 GB) a second on 8 threads: six hashing
// threads keep up with it, and sixteen pictures in the queue ride out uneven
// decode times (about 50 MB of 1080p pictures held by reference).
constexpr unsigned kHashWorkers = 6;
constexpr std::size_t kHashQueueDepth = 16;

// One decode of one stream; the members are released in reverse order on every exit.
class PictureScan {
 public:
  PictureScan(const ScannedPacket& on_packet, const ScannedPicture& on_picture)
      : on_packet_(on_packet), hashes_(on_picture, kHashWorkers, kHashQueueDepth) {}

  // A failure of the decode comes after the pictures decoded before it, as
  // it would if each picture were hashed as it passes.
  void run(const std::string& path, int stream_index, bool unpack) {
    try {
      decode(path, stream_index, unpack);
    } catch (...) {
      if (hashes_.failed()) throw;
      const std::exception_ptr error = std::current_exception();
      hashes_.finish();
      std::rethrow_exception(error);
    }
    hashes_.finish();
  }

 private:
  void decode(const std::string& path, int stream_index, bool unpack) {
    if (ffmpeg::open_local_input(input_, path) < 0 || avformat_find_stream_info(input_.get(), nullptr) < 0 ||
        stream_index < 0 || static_cast<unsigned>(stream_index) >= input_->nb_streams) {
      fail("cannot read staged video");
    }
    const AVStream* stream = input_->streams[stream_index];
    unpacker_ = unpack_filter(stream, unpack);
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    decoder_.reset(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    frame_.reset(av_frame_alloc());
    if (codec == nullptr || !decoder_ || !frame_) fail("video decoder allocation failed");
    const AVCodecParameters* parameters = unpacker_ ? unpacker_->par_out : stream->codecpar;
    if (avcodec_parameters_to_context(decoder_.get(), parameters) < 0) fail("decoder parameters failed");
    decoder_->pkt_timebase = stream->time_base;
    decoder_->thread_count = 8;
    if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) fail("video decoder failed");
    read_.reset(av_packet_alloc());
    unpacked_.reset(av_packet_alloc());
    if (!read_ || !unpacked_) fail("packet allocation failed");

    int status = 0;
    while ((status = ffmpeg::read_packet(input_.get(), read_.get())) >= 0) {
      if (read_->stream_index != stream_index) {
        av_packet_unref(read_.get());
      } else if (!unpacker_) {
        submit(*read_);
        av_packet_unref(read_.get());
      } else {
        if (av_bsf_send_packet(unpacker_.get(), read_.get()) < 0) fail("unpack submit failed");
        receive_unpacked(false);
      }
    }
    if (status != AVERROR_EOF) fail("source read failed");
    if (unpacker_) {
      if (av_bsf_send_packet(unpacker_.get(), nullptr) < 0) fail("unpack flush failed");
      receive_unpacked(true);
    }
    if (ffmpeg::send_tagged_packet(decoder_.get(), nullptr, -1) < 0) fail("decoder flush failed");
    drain();
  }

  // Submits what the unpacker hands out until it wants more input (or, at the
  // end, until it is empty).
  void receive_unpacked(bool flushing) {
    while (true) {
      const int status = av_bsf_receive_packet(unpacker_.get(), unpacked_.get());
      if (status == AVERROR_EOF || (status == AVERROR(EAGAIN) && !flushing)) return;
      if (status < 0) fail(flushing ? "unpack flush receive failed" : "unpack failed");
      submit(*unpacked_);
      av_packet_unref(unpacked_.get());
    }
  }

  void submit(const AVPacket& packet) {
    on_packet_(packet);
    issued_ = submitted_ + 1;
    const auto tag = static_cast<std::int64_t>(submitted_);
    int status = ffmpeg::send_tagged_packet(decoder_.get(), &packet, tag);
    if (status == AVERROR(EAGAIN)) {
      drain();
      status = ffmpeg::send_tagged_packet(decoder_.get(), &packet, tag);
    }
    if (status < 0) fail("video packet decode failed");
    drain();
    submitted_ += 1;
  }

  void drain() {
    while (true) {
      const int status = avcodec_receive_frame(decoder_.get(), frame_.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      if (status < 0) fail("video decode failed");
      if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
        fail("corrupt decoded picture");
      }
      // The flush carries -1: a picture tagged so came from no packet handed out.
      const std::int64_t tag = ffmpeg::frame_packet_tag(frame_.get());
      if (tag < 0 || static_cast<std::uint64_t>(tag) >= issued_) fail("ambiguous video packet mapping");
      hashes_.add(frame_.get(), static_cast<std::uint64_t>(tag));
    }
  }

  const ScannedPacket& on_packet_;
  ffmpeg::FormatInputHandle input_;
  ffmpeg::BsfHandle unpacker_;
  ffmpeg::CodecContextHandle decoder_;
  ffmpeg::FrameHandle frame_;
  ffmpeg::PacketHandle read_;
  ffmpeg::PacketHandle unpacked_;
  std::uint64_t submitted_ = 0;
  std::uint64_t issued_ = 0;
  // Declared last, so its workers stop before the decoder goes.
  PictureHashQueue hashes_;
};

}  // namespace

void scan(const std::string& path, int stream, bool unpack, const ScannedPacket& on_packet,
          const ScannedPicture& on_picture) {
  PictureScan(on_packet, on_picture).run(path, stream, unpack);
}

namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A decoded picture reaches its hashing thread mostly out of this core's
// caches, and every 64-byte block the hash takes is a new cache line: left to
// the hardware, each block waits on memory and the hash runs at about three
// quarters of its speed. So the bytes are hashed in pieces, with the lines a
// little further on requested while a piece is hashed. The requests read the
// memory after the piece, row padding included (addresses computed as
// numbers, since they may lie past the plane); they never fault.
constexpr std::size_t kHashPiece = 1024;
constexpr std::size_t kPrefetchAhead = 2048;

void prefetch_lines(std::uintptr_t from, std::size_t size) {
  for (std::size_t line = 0; line < size; line += 64) __builtin_prefetch(reinterpret_cast<const void*>(from + line));
}

bool update_prefetched(EVP_MD_CTX* context, const std::uint8_t* bytes, std::size_t size) {
  const auto address = reinterpret_cast<std::uintptr_t>(bytes);
  prefetch_lines(address, kPrefetchAhead);
  for (std::size_t at = 0; at < size; at += kHashPiece) {
    prefetch_lines(address + at + kPrefetchAhead, kHashPiece);
    if (EVP_DigestUpdate(context, bytes + at, std::min(kHashPiece, size - at)) != 1) return false;
  }
  return true;
}

// The visible rows of every plane straight from the frame, in the order the
// packed copy would hold them: no copy of the picture. Empty for layouts with
// more than rows (a palette) or whose rows do not add up to `size`.
std::optional<Sha256> row_digest(const AVFrame& picture, int size) {
  const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
  if (description == nullptr || (description->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) != 0) {
    return std::nullopt;
  }
  int widths[4] = {};
  if (av_image_fill_linesizes(widths, static_cast<AVPixelFormat>(picture.format), picture.width) < 0) {
    return std::nullopt;
  }
  const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(picture.format));
  int heights[4] = {};
  std::int64_t total = 0;
  for (int p = 0; p < planes; ++p) {
    heights[p] = p == 1 || p == 2 ? AV_CEIL_RSHIFT(picture.height, description->log2_chroma_h) : picture.height;
    total += static_cast<std::int64_t>(widths[p]) * heights[p];
    if (picture.data[p] == nullptr) return std::nullopt;
  }
  if (total != size) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) fail("hash allocation failed");
  for (int p = 0; p < planes; ++p) {
    // Rows without padding between them are hashed in one piece.
    if (picture.linesize[p] == widths[p]) {
      const auto bytes = static_cast<std::size_t>(widths[p]) * static_cast<std::size_t>(heights[p]);
      if (!update_prefetched(context.get(), picture.data[p], bytes)) fail("picture hash failed");
      continue;
    }
    for (int y = 0; y < heights[p]; ++y) {
      const std::uint8_t* row = picture.data[p] + static_cast<std::ptrdiff_t>(y) * picture.linesize[p];
      if (!update_prefetched(context.get(), row, static_cast<std::size_t>(widths[p]))) fail("picture hash failed");
    }
  }
  Sha256 out{};
  if (EVP_DigestFinal_ex(context.get(), out.data(), nullptr) != 1) fail("picture hash failed");
  return out;
}

}  // namespace

Sha256 picture_digest(const AVFrame& picture) {
  const auto format = static_cast<AVPixelFormat>(picture.format);
  const int size = av_image_get_buffer_size(format, picture.width, picture.height, 1);
  if (size < 1) fail("unsupported decoded picture layout");
  if (const std::optional<Sha256> rows = row_digest(picture, size)) return *rows;
  // One buffer per thread, grown as needed: a picture is hashed as it passes, never kept.
  thread_local std::vector<std::uint8_t> packed;
  if (packed.size() < static_cast<std::size_t>(size)) packed.resize(static_cast<std::size_t>(size));
  if (av_image_copy_to_buffer(packed.data(), size, picture.data, picture.linesize, format, picture.width,
                              picture.height, 1) != size) {
    fail("picture hash failed");
  }
  return digest(packed.data(), static_cast<std::size_t>(size));
}

// libcrypto's SHA-256 uses the processor's SHA instructions: the same digest
// as FFmpeg's, several times faster, which every picture of three decodes needs.
Sha256 digest(const std::uint8_t* data, std::size_t size) {
  Sha256 out{};
  static const std::uint8_t kNothing = 0;
  if (EVP_Digest(data != nullptr ? data : &kNothing, size, out.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    fail("hash allocation failed");
  }
  return out;
}

ffmpeg::BsfHandle unpack_filter(const AVStream* stream, bool unpack) {
  if (!unpack) return {};
  const AVBitStreamFilter* filter = av_bsf_get_by_name("mpeg4_unpack_bframes");
  AVBSFContext* context = nullptr;
  if (filter == nullptr || av_bsf_alloc(filter, &context) < 0) fail("Xvid unpacker unavailable");
  ffmpeg::BsfHandle handle(context);
  if (avcodec_parameters_copy(handle->par_in, stream->codecpar) < 0) fail("unpacker parameters failed");
  handle->time_base_in = stream->time_base;
  if (av_bsf_init(handle.get()) < 0) fail("unpacker initialization failed");
  return handle;
}

}  // namespace veltrane::media::staging
