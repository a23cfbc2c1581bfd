/*
 * Decides whether an H.264 file made of an encoded head and a copied part shows the source's own
 * pictures. The joined file is decoded first: its pictures must come out at the times its packets
 * carry, and the first copied ones are hashed. The source is then decoded from a point before the
 * same frames, and the picture at each indexed time is compared with the joined hash at the same
 * position. The second pass indexes the hash list the first has filled, so their order is fixed.
 */
#include "media/range/recovery_head_check.h"

#include <algorithm>
#include <array>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"
#include "media/index/frame_pts_index.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/md5.h>
}

namespace veltrane::media::range {
namespace {

constexpr std::uint64_t kComparedPictures = 64;
constexpr std::uint64_t kJoinedPacketsPastHead = 128;
constexpr std::uint64_t kSourcePacketLimit = 4096;
// How far before the first copied frame the source seek aims, so that the decoder has references
// before the compared pictures arrive.
constexpr std::uint64_t kSourceLookBackFrames = 512;
constexpr int kDecoderThreads = 2;

using Digest = std::array<std::uint8_t, 16>;

// MD5 of the picture's pixels packed without row padding; clears `ok` and
// gives zeros when the picture cannot be packed.
Digest picture_digest(const AVFrame* frame, bool& ok) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  // Alignment 1 leaves out row padding, which can differ between two decoders' buffers while the
  // visible pixels are the same.
  const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
  if (size <= 0) {
    ok = false;
    return {};
  }
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(size));
  if (av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, format, frame->width, frame->height,
                              1) != size) {
    ok = false;
    return {};
  }
  Digest digest{};
  av_md5_sum(digest.data(), packed.data(), packed.size());
  return digest;
}

// One side of the check: its input, best video stream and H.264 decoder.
struct DecodeSide {
  ffmpeg::FormatInputHandle input;
  ffmpeg::CodecContextHandle decoder;
  int stream = -1;

  // Opens the file and finds its best video stream.
  bool open(const std::string& path) {
    if (ffmpeg::open_local_input_with_streams(input, path) < 0) return false;
    stream = ffmpeg::best_video_stream(input.get());
    return stream >= 0;
  }

  // Needs a successful open(), as does open_decoder(): both index the streams with `stream`, which
  // is -1 until then.
  bool is_h264() const { return input->streams[stream]->codecpar->codec_id == AV_CODEC_ID_H264; }

  bool open_decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return false;
    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar) < 0) return false;
    decoder->thread_count = kDecoderThreads;
    decoder->pkt_timebase = input->streams[stream]->time_base;
    return avcodec_open2(decoder.get(), codec, nullptr) >= 0;
  }
};

class RecoveryHeadCheck {
 public:
  // The count is 0 when copied_end is not past copied_first, which also keeps the unsigned
  // subtraction from wrapping. Frames 1000 to 1040 give 40 compared pictures, 1000 to 5000 give
  // 64. Both paths are kept as references and must outlive the object.
  RecoveryHeadCheck(const std::string& source, std::uint64_t copied_first, const std::string& joined,
                    std::uint64_t head_frames, std::uint64_t copied_end)
      : source_(source),
        joined_(joined),
        copied_first_(copied_first),
        head_frames_(head_frames),
        pictures_(std::min(copied_end > copied_first ? copied_end - copied_first : 0, kComparedPictures)) {}

  bool run() {
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) return false;
    {
      // The block closes the joined input and its decoder before the source side is opened.
      DecodeSide joined;
      if (!joined.open(joined_)) return false;
      if (!joined.is_h264()) return true;
      if (!joined.open_decoder()) return false;
      if (!decode_joined(joined)) return false;
    }
    return compare_source();
  }

 private:
  bool decode_joined(DecodeSide& side) {
    std::uint64_t taken = 0;
    // Only packets of the video stream count towards the limit: a head of 30 frames allows 158 of
    // them.
    while (ok_ && taken < head_frames_ + kJoinedPacketsPastHead) {
      const int read = av_read_frame(side.input.get(), packet_.get());
      if (read < 0) break;
      if (packet_->stream_index != side.stream) {
        av_packet_unref(packet_.get());
        continue;
      }
      ++taken;
      if (packet_->pts == AV_NOPTS_VALUE) ok_ = false;
      packet_pts_.push_back(packet_->pts);
      if (ok_ && avcodec_send_packet(side.decoder.get(), packet_.get()) < 0) ok_ = false;
      av_packet_unref(packet_.get());
      if (ok_) drain_joined(side);
    }
    // A null packet drains the decoder; without it the pictures still held for reordering would be
    // missing from decoded_ts_.
    if (avcodec_send_packet(side.decoder.get(), nullptr) < 0) ok_ = false;
    drain_joined(side);
    // Packets arrive in decode order, pictures in display order. Packet times 0, 120, 40, 80 sort
    // to 0, 40, 80, 120, which the decoded times must equal, so a lost, doubled or misplaced
    // picture fails. More packets than head_frames_ means that something copied was read.
    std::sort(packet_pts_.begin(), packet_pts_.end());
    const bool preserved = ok_ && packet_pts_.size() > head_frames_ && packet_pts_ == decoded_ts_ &&
                           joined_digests_.size() == pictures_;
    if (!preserved) {
      av_log(nullptr, AV_LOG_WARNING,
             "Recovery-point join at frame %zu did not preserve picture timing (%zu packets, %zu pictures). "
             "Trying another boundary.\n",
             static_cast<std::size_t>(copied_first_), packet_pts_.size(), decoded_ts_.size());
    }
    return preserved;
  }

  void drain_joined(DecodeSide& side) {
    for (;;) {
      const int status = avcodec_receive_frame(side.decoder.get(), frame_.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      if (status < 0) {
        ok_ = false;
        return;
      }
      decoded_ts_.push_back(frame_->best_effort_timestamp);
      // The decoder can hand out concealed pictures with good timestamps, so a flagged one fails
      // the check wherever it stands, the head included.
      if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0) ok_ = false;
      // The time was pushed just above, so with a head of 30 the 31st picture is the first one
      // hashed.
      if (decoded_ts_.size() > head_frames_ && joined_digests_.size() < pictures_) {
        joined_digests_.push_back(picture_digest(frame_.get(), ok_));
      }
      av_frame_unref(frame_.get());
    }
  }

  bool compare_source() {
    if (pictures_ == 0) return ok_;
    // One query gives both the seek target and the compared frames' times.
    const std::uint64_t from = copied_first_ > kSourceLookBackFrames ? copied_first_ - kSourceLookBackFrames : 0;
    // Copied frame 1000 with 64 pictures asks for frames 488 to 1063, 576 times in all; the last
    // 64 are the expected ones and the first is the seek target. A shorter answer would misalign
    // them and fails.
    const auto indexed = index::indexed_frame_pts_range(source_, from, copied_first_ + pictures_, 0);
    if (!indexed || indexed->pts.size() != copied_first_ + pictures_ - from) return false;
    expected_pts_.assign(indexed->pts.end() - static_cast<std::ptrdiff_t>(pictures_), indexed->pts.end());

    DecodeSide side;
    if (!side.open(source_) || !side.open_decoder() ||
        av_seek_frame(side.input.get(), side.stream, indexed->pts.front(), AVSEEK_FLAG_BACKWARD) < 0) {
      return false;
    }
    avformat_flush(side.input.get());
    avcodec_flush_buffers(side.decoder.get());
    std::uint64_t taken = 0;
    while (ok_ && !done_ && matched_ < pictures_ && taken < kSourcePacketLimit) {
      const int read = av_read_frame(side.input.get(), packet_.get());
      if (read < 0) break;
      if (packet_->stream_index == side.stream) {
        ++taken;
        // A refused packet is no failure by itself here: a picture lost through it leaves matched_
        // short of pictures_.
        if (avcodec_send_packet(side.decoder.get(), packet_.get()) >= 0) drain_source(side);
      }
      av_packet_unref(packet_.get());
    }
    if (matched_ < pictures_ && avcodec_send_packet(side.decoder.get(), nullptr) >= 0) drain_source(side);
    const bool passed = ok_ && matched_ == pictures_;
    if (!passed) {
      av_log(nullptr, AV_LOG_WARNING,
             "Recovery-point join at frame %zu did not preserve source pixels (%zu of %zu pictures checked). "
             "Trying another boundary.\n",
             static_cast<std::size_t>(copied_first_), static_cast<std::size_t>(matched_),
             static_cast<std::size_t>(pictures_));
    }
    return passed;
  }

  void drain_source(DecodeSide& side) {
    while (avcodec_receive_frame(side.decoder.get(), frame_.get()) >= 0) {
      const std::int64_t ts = frame_->best_effort_timestamp;
      // Earlier pictures are decoded only as references. matched_ moves on only at the next
      // expected time, so a missing picture stops it for good, and a time past the last expected
      // one then ends the reading through done_.
      if (matched_ < pictures_ && ts == expected_pts_[matched_]) {
        // Pictures are paired by position, not by time, since the joined file has its own
        // timeline. The index is in range because decode_joined() passed only with pictures_
        // hashes.
        if (picture_digest(frame_.get(), ok_) != joined_digests_[matched_]) ok_ = false;
        ++matched_;
      }
      if (ts > expected_pts_.back()) done_ = true;
      av_frame_unref(frame_.get());
    }
  }

  const std::string& source_;
  const std::string& joined_;
  std::uint64_t copied_first_;
  std::uint64_t head_frames_;
  std::uint64_t pictures_;

  ffmpeg::PacketHandle packet_;
  ffmpeg::FrameHandle frame_;
  // Shared by both passes and not set back to true once cleared.
  bool ok_ = true;
  std::vector<std::int64_t> packet_pts_;
  std::vector<std::int64_t> decoded_ts_;
  std::vector<Digest> joined_digests_;
  // Source times of the compared frames, in display order.
  std::vector<std::int64_t> expected_pts_;
  std::uint64_t matched_ = 0;
  bool done_ = false;
};

}  // namespace

bool recovery_head_decodes(const std::string& source, std::uint64_t copied_first, const std::string& joined,
                           std::uint64_t head_frames, std::uint64_t copied_end) {
  RecoveryHeadCheck check(source, copied_first, joined, head_frames, copied_end);
  return check.run();
}

}  // namespace veltrane::media::range
