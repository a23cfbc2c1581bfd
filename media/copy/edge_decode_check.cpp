#include "media/copy/edge_decode_check.h"

#include <cstdint>

#include "media/copy/window_times.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/stream_choice.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media {
namespace {

bool shown_from(std::int64_t pts, std::int64_t first_pts) {
  return pts == AV_NOPTS_VALUE || first_pts == AV_NOPTS_VALUE || pts >= first_pts;
}

bool clean(const AVFrame& frame) { return frame.decode_error_flags == 0 && !(frame.flags & AV_FRAME_FLAG_CORRUPT); }

}  // namespace

VideoEdgeDecode::VideoEdgeDecode(const std::string& path, const AVFormatContext* input, std::size_t group_bytes_held)
    : path_(path), input_(input), limit_(group_bytes_held), frame_(av_frame_alloc()) {
  stream_ = input != nullptr ? ffmpeg::primary_video_stream(input) : -1;
  if (stream_ >= 0) parameters_ = input->streams[stream_]->codecpar;
  failed_ = stream_ < 0 || !frame_ || !open_decoder();
}

bool VideoEdgeDecode::open_decoder() {
  const AVCodec* codec = ffmpeg::preferred_video_decoder(parameters_->codec_id);
  if (codec == nullptr) return false;
  decoder_.reset(avcodec_alloc_context3(codec));
  if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), parameters_) < 0) return false;
  decoder_->thread_count = ffmpeg::decoder_thread_count();
  // A first picture and one group: frame threads would give every thread its
  // own decoder copy and picture buffers, more than so few pictures repay.
  decoder_->thread_type = FF_THREAD_SLICE;
  decoder_->pkt_timebase = input_->streams[stream_]->time_base;
  return avcodec_open2(decoder_.get(), codec, nullptr) >= 0;
}

// Sends `packet` (null: the end of the stream) and judges every picture that
// comes out; false on a decode error or an unclean picture that counts.
bool VideoEdgeDecode::decode(const AVPacket* packet) {
  if (avcodec_send_packet(decoder_.get(), packet) < 0) return false;
  for (;;) {
    const int status = avcodec_receive_frame(decoder_.get(), frame_.get());
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) return false;
    const bool good = clean(*frame_);
    const std::int64_t pts = frame_->best_effort_timestamp;
    av_frame_unref(frame_.get());
    if (!head_done_) {
      if (!good) return false;
      head_done_ = true;
    }
    // Leading pictures of an open group display before its first picture
    // and belong to the group before; a decoder may drop them.
    if (in_group_ && shown_from(pts, group_first_pts_)) {
      if (!good) return false;
      ++decoded_group_pictures_;
    }
  }
}

// The head's first picture may still wait in the decoder's reordering when a
// later group begins: what it holds comes out now, and the decoder goes.
void VideoEdgeDecode::end_head() {
  if (!head_done_ && (!decode(nullptr) || !head_done_)) failed_ = true;
  decoder_.reset();
}

void VideoEdgeDecode::observe(const AVPacket& packet) {
  if (failed_ || packet.stream_index != stream_) return;
  const std::uint64_t number = video_packets_++;
  if (number == 0 || packet_has_random_access_nal(&packet, parameters_, false)) {
    if (number > 0 && decoder_) end_head();
    if (failed_) return;
    held_.clear();
    held_bytes_ = 0;
    overflowed_ = false;
    group_first_ = number;
    group_first_pts_ = packet.pts;
    group_pictures_ = 0;
  }
  if (shown_from(packet.pts, group_first_pts_)) ++group_pictures_;
  const auto size = static_cast<std::size_t>(packet.size > 0 ? packet.size : 0);
  if (!overflowed_ && held_bytes_ + size > limit_) {
    overflowed_ = true;
    held_.clear();
  }
  if (!overflowed_) {
    ffmpeg::PacketHandle held(av_packet_clone(&packet));
    if (!held) {
      failed_ = true;
      return;
    }
    held_.push_back(std::move(held));
    held_bytes_ += size;
  }
  // Between the head's first picture and the last group nothing is decoded.
  if (decoder_ && !head_done_) {
    if (!decode(&packet)) failed_ = true;
    if (head_done_) decoder_.reset();
  }
}

bool VideoEdgeDecode::finish() {
  if (failed_ || video_packets_ == 0) return false;
  if (overflowed_) return copied_video_edges_decode(path_, 0);
  // A file of one group is decoded whole, its first picture with the group.
  if (group_first_ == 0) head_done_ = false;
  in_group_ = true;
  if (!open_decoder()) return false;
  // Each held packet goes once the decoder has it, as its pictures arrive.
  for (ffmpeg::PacketHandle& packet : held_) {
    if (!decode(packet.get())) return false;
    packet.reset();
  }
  held_.clear();
  return decode(nullptr) && head_done_ && decoded_group_pictures_ == group_pictures_;
}

namespace {

// Where the last group starts and how many pictures it must give.
struct LastGroup {
  std::uint64_t video_packets = 0;
  std::uint64_t first_packet = 0;
  std::int64_t first_pts = AV_NOPTS_VALUE;
  std::uint64_t pictures = 0;
};

// The check for a last group too long to hold: one reading finds the group,
// a second decodes the head and the group.
class TwoReadEdgeDecode {
 public:
  explicit TwoReadEdgeDecode(const std::string& path) : path_(path) {}

  bool run() {
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_ || !open()) return false;
    group_ = find_last_group();
    if (group_.video_packets == 0 || !open() || !open_decoder()) return false;
    std::uint64_t number = 0;
    while (av_read_frame(input_.get(), packet_.get()) >= 0) {
      const bool video = packet_->stream_index == stream_;
      const std::uint64_t at = video ? number++ : 0;
      if (video && at == group_.first_packet) {
        if (at > 0) {
          if (!head_done_ && (!decode(nullptr) || !head_done_)) return false;
          avcodec_flush_buffers(decoder_.get());
        }
        in_group_ = true;
      }
      const bool wanted = video && (in_group_ || !head_done_);
      const bool decoded = !wanted || decode(packet_.get());
      av_packet_unref(packet_.get());
      if (!decoded) return false;
    }
    return decode(nullptr) && head_done_ && group_pictures_ == group_.pictures;
  }

 private:
  bool open() {
    if (!open_source(path_, input_)) return false;
    stream_ = ffmpeg::primary_video_stream(input_.get());
    return stream_ >= 0;
  }

  bool open_decoder() {
    const AVCodecParameters* parameters = input_->streams[stream_]->codecpar;
    const AVCodec* codec = ffmpeg::preferred_video_decoder(parameters->codec_id);
    if (codec == nullptr) return false;
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), parameters) < 0) return false;
    decoder_->thread_count = ffmpeg::decoder_thread_count();
    decoder_->thread_type = FF_THREAD_SLICE;
    decoder_->pkt_timebase = input_->streams[stream_]->time_base;
    return avcodec_open2(decoder_.get(), codec, nullptr) >= 0;
  }

  bool decode(const AVPacket* packet) {
    if (avcodec_send_packet(decoder_.get(), packet) < 0) return false;
    for (;;) {
      const int status = avcodec_receive_frame(decoder_.get(), frame_.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
      if (status < 0) return false;
      const bool good = clean(*frame_);
      const std::int64_t pts = frame_->best_effort_timestamp;
      av_frame_unref(frame_.get());
      if (!head_done_) {
        if (!good) return false;
        head_done_ = true;
      }
      if (in_group_ && shown_from(pts, group_.first_pts)) {
        if (!good) return false;
        ++group_pictures_;
      }
    }
  }

  LastGroup find_last_group() {
    LastGroup group;
    const AVCodecParameters* parameters = input_->streams[stream_]->codecpar;
    while (av_read_frame(input_.get(), packet_.get()) >= 0) {
      if (packet_->stream_index == stream_) {
        const std::uint64_t number = group.video_packets++;
        if (packet_has_random_access_nal(packet_.get(), parameters, false) || number == 0) {
          group.first_packet = number;
          group.first_pts = packet_->pts;
          group.pictures = 0;
        }
        if (shown_from(packet_->pts, group.first_pts)) ++group.pictures;
      }
      av_packet_unref(packet_.get());
    }
    return group;
  }

  const std::string& path_;
  ffmpeg::FormatInputHandle input_;
  ffmpeg::CodecContextHandle decoder_;
  ffmpeg::PacketHandle packet_;
  ffmpeg::FrameHandle frame_;
  int stream_ = -1;
  LastGroup group_;
  bool head_done_ = false;
  bool in_group_ = false;
  std::uint64_t group_pictures_ = 0;
};

}  // namespace

bool copied_video_edges_decode(const std::string& path, std::size_t group_bytes_held) {
  if (group_bytes_held == 0) return TwoReadEdgeDecode(path).run();
  ffmpeg::FormatInputHandle input;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet || !open_source(path, input)) return false;
  VideoEdgeDecode edges(path, input.get(), group_bytes_held);
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    edges.observe(*packet);
    av_packet_unref(packet.get());
  }
  return edges.finish();
}

}  // namespace veltrane::media
