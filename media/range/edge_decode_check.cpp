#include "media/range/edge_decode_check.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "media/copy/audit_passes.h"
#include "media/copy/window_times.h"
#include "media/foundation/ffmpeg/ffmpeg_input.h"
#include "media/foundation/ffmpeg/stream_choice.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace veltrane::media::range {
namespace {

bool shown_from(std::int64_t pts, std::int64_t first_pts) {
  return pts == AV_NOPTS_VALUE || first_pts == AV_NOPTS_VALUE || pts >= first_pts;
}

// Frame threads of a group decoded beside the reading.
constexpr int kGroupFrameThreads = 4;

bool clean(const AVFrame& frame) { return frame.decode_error_flags == 0 && !(frame.flags & AV_FRAME_FLAG_CORRUPT); }


// The presentation times of the video's last two random-access entries of
// the file's index (Matroska cues), earlier first; empty with fewer.
std::optional<std::pair<std::int64_t, std::int64_t>> last_two_index_keys(AVFormatContext* input, int stream) {
  AVStream* video = input->streams[stream];
  // A demuxer that reads its index only when first asked to seek reads it now.
  if (avformat_index_get_entries_count(video) < 2) {
    const std::int64_t start = video->start_time != AV_NOPTS_VALUE ? video->start_time : 0;
    if (av_seek_frame(input, stream, start, AVSEEK_FLAG_BACKWARD) < 0) return std::nullopt;
  }
  std::optional<std::int64_t> last;
  std::optional<std::int64_t> before;
  for (int i = avformat_index_get_entries_count(video) - 1; i >= 0 && !before; --i) {
    const AVIndexEntry* entry = avformat_index_get_entry(video, i);
    if (entry == nullptr || !(entry->flags & AVINDEX_KEYFRAME)) continue;
    (last ? before : last) = entry->timestamp;
  }
  if (!before || *before >= *last) return std::nullopt;
  return std::make_pair(*before, *last);
}

}  // namespace

bool seal_packet(copy::PayloadDigester& digester, const AVPacket& packet, const copy::PayloadDigest* digest,
                 PacketSeal& seal) {
  if (packet.side_data_elems != 0) return false;
  if (digest != nullptr) {
    seal.data = *digest;
  } else {
    if (!digester.ready()) return false;
    seal.data = digester.digest(packet.data, static_cast<std::size_t>(packet.size > 0 ? packet.size : 0));
  }
  seal.pts = packet.pts;
  seal.dts = packet.dts;
  seal.duration = packet.duration;
  seal.flags = packet.flags;
  return true;
}

// The last group decoded on a thread of its own: the file is read from the
// index's second-last random-access entry, so that the demuxer's decode
// times are settled (as in a reading from the start) when the group at the
// last entry begins; each group from there on is decoded, the latest one
// counting. Each of its packets is sealed for the comparison with the ones
// the reading from the start held.
class VideoEdgeDecode::LastGroupAhead {
 public:
  struct Result {
    bool read = false;  // the tail was read to its end
    bool plays = false;
    std::int64_t first_pts = AV_NOPTS_VALUE;
    std::uint64_t pictures = 0;
    std::vector<PacketSeal> packets;
  };

  explicit LastGroupAhead(const std::string& path) : path_(path) {
    thread_ = std::thread([this] { run(); });
  }
  ~LastGroupAhead() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  LastGroupAhead(const LastGroupAhead&) = delete;
  LastGroupAhead& operator=(const LastGroupAhead&) = delete;

  const Result& wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // The presentation time of the first group the thread decodes (AV_NOPTS_VALUE
  // before it begins): every later group of the file is decoded too.
  std::int64_t decoding_from() const { return decoding_from_; }

 private:
  void run() {
    ffmpeg::FormatInputHandle input;
    ffmpeg::PacketHandle packet(av_packet_alloc());
    copy::PayloadDigester digester;
    if (!packet || !digester.ready() || !copy::open_source(path_, input)) return;
    const int stream = ffmpeg::primary_video_stream(input.get());
    if (stream < 0) return;
    const auto keys = last_two_index_keys(input.get(), stream);
    if (!keys || av_seek_frame(input.get(), stream, keys->first, AVSEEK_FLAG_BACKWARD) < 0) return;
    const AVStream* video = input->streams[stream];
    EdgeDecoder decoder;
    bool decoding = false;
    while (!stop_) {
      const int status = av_read_frame(input.get(), packet.get());
      if (status == AVERROR_EOF) break;
      if (status < 0) return;
      if (packet->stream_index == stream) {
        // A group from the last index entry on is decoded; the one before is only read.
        if (bitstream::packet_has_random_access_nal(packet.get(), video->codecpar, false) &&
            packet->pts != AV_NOPTS_VALUE && packet->pts >= keys->second) {
          decoder = EdgeDecoder{};
          if (!decoder.open(video->codecpar, video->time_base, true)) return;
          decoder.head_done = true;
          decoder.in_group = true;
          decoder.group_first_pts = packet->pts;
          result_.first_pts = packet->pts;
          result_.packets.clear();
          result_.plays = true;
          if (!decoding) decoding_from_ = packet->pts;
          decoding = true;
        }
        if (decoding) {
          PacketSeal seal;
          if (!seal_packet(digester, *packet, nullptr, seal)) return;
          result_.packets.push_back(seal);
          if (result_.plays) result_.plays = decoder.decode(packet.get());
        }
      }
      av_packet_unref(packet.get());
    }
    if (stop_ || !decoding) return;
    if (result_.plays) result_.plays = decoder.decode(nullptr);
    result_.pictures = decoder.group_pictures;
    result_.read = true;
  }

  const std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> decoding_from_{AV_NOPTS_VALUE};
  Result result_;
  std::thread thread_;
};

bool EdgeDecoder::open(const AVCodecParameters* parameters, AVRational time_base, bool frame_threads) {
  if (!frame) frame.reset(av_frame_alloc());
  const AVCodec* codec = ffmpeg::preferred_video_decoder(parameters->codec_id);
  if (!frame || codec == nullptr) return false;
  context.reset(avcodec_alloc_context3(codec));
  if (!context || avcodec_parameters_to_context(context.get(), parameters) < 0) return false;
  // A first picture and one group: frame threads would give every thread its
  // own decoder copy and picture buffers, more than so few pictures repay
  // where the reading waits for each picture anyway. A group decoded beside
  // the reading is waited for at its end: a few frame threads shorten that
  // wait, each costing a decoder copy and its pictures.
  context->thread_count =
      frame_threads ? std::min(ffmpeg::decoder_thread_count(), kGroupFrameThreads) : ffmpeg::decoder_thread_count();
  context->thread_type = frame_threads ? FF_THREAD_FRAME : FF_THREAD_SLICE;
  context->pkt_timebase = time_base;
  return avcodec_open2(context.get(), codec, nullptr) >= 0;
}

bool EdgeDecoder::decode(const AVPacket* packet) {
  if (avcodec_send_packet(context.get(), packet) < 0) return false;
  for (;;) {
    const int status = avcodec_receive_frame(context.get(), frame.get());
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) return false;
    const bool good = clean(*frame);
    const std::int64_t pts = frame->best_effort_timestamp;
    av_frame_unref(frame.get());
    if (!head_done) {
      if (!good) return false;
      head_done = true;
    }
    // Leading pictures of an open group display before its first picture
    // and belong to the group before; a decoder may drop them.
    if (in_group && shown_from(pts, group_first_pts)) {
      if (!good) return false;
      ++group_pictures;
    }
  }
}

VideoEdgeDecode::VideoEdgeDecode(const std::string& path, const AVFormatContext* input, std::size_t group_bytes_held,
                                 bool decode_ahead)
    : path_(path), input_(input), limit_(group_bytes_held), decode_ahead_(decode_ahead) {
  stream_ = input != nullptr ? ffmpeg::primary_video_stream(input) : -1;
  if (stream_ >= 0) parameters_ = input->streams[stream_]->codecpar;
  failed_ = stream_ < 0 || !open_decoder();
  // The tail's thread starts with the reading: its open and seek, and the
  // start of its decode, overlap the head's few pictures instead of waiting
  // for them (the two decoders share the pictures' memory only that long).
  if (decode_ahead_ && !failed_ && digester_.ready()) ahead_ = std::make_unique<LastGroupAhead>(path_);
}

VideoEdgeDecode::~VideoEdgeDecode() = default;

std::optional<bool> VideoEdgeDecode::ahead_verdict() {
  if (!ahead_ || !sealed_) return std::nullopt;
  const LastGroupAhead::Result& ahead = ahead_->wait();
  if (!ahead.read || ahead.first_pts != group_first_pts_ || ahead.packets != seals_) return std::nullopt;
  return ahead.plays && ahead.pictures == group_pictures_;
}

bool VideoEdgeDecode::open_decoder() { return decoder_.open(parameters_, input_->streams[stream_]->time_base); }

// The head's first picture may still wait in the decoder's reordering when a
// later group begins: what it holds comes out now, and the decoder goes.
void VideoEdgeDecode::end_head() {
  if (!decoder_.head_done && (!decoder_.decode(nullptr) || !decoder_.head_done)) failed_ = true;
  decoder_.context.reset();
}

void VideoEdgeDecode::observe(const AVPacket& packet, const copy::PayloadDigest* digest) {
  if (failed_ || packet.stream_index != stream_) return;
  const std::uint64_t number = video_packets_++;
  if (number == 0 || bitstream::packet_has_random_access_nal(&packet, parameters_, false)) {
    if (number > 0 && decoder_.context) end_head();
    if (failed_) return;
    held_.clear();
    held_bytes_ = 0;
    overflowed_ = false;
    seals_.clear();
    sealed_ = ahead_ != nullptr;
    group_first_ = number;
    group_first_pts_ = packet.pts;
    group_pictures_ = 0;
  }
  if (shown_from(packet.pts, group_first_pts_)) ++group_pictures_;
  if (sealed_) {
    PacketSeal seal;
    if (packet.side_data_elems != 0 || !seal_packet(digester_, packet, digest, seal)) {
      sealed_ = false;
    } else {
      seals_.push_back(seal);
    }
  }
  // Once the thread decodes, nothing is held: a group shown before the one
  // it began with is not the last (random-access pictures are decoded in the
  // order they are shown), and it decodes every later one. Should its
  // packets not be the ones read here, a second reading decodes the group.
  if (!overflowed_ && ahead_ && ahead_->decoding_from() != AV_NOPTS_VALUE) {
    overflowed_ = true;
    held_.clear();
  }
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
  if (decoder_.context && !decoder_.head_done) {
    if (!decoder_.decode(&packet)) failed_ = true;
    if (decoder_.head_done) decoder_.context.reset();
  }
}

bool VideoEdgeDecode::finish() {
  if (failed_ || video_packets_ == 0) return false;
  // The head was judged before the last group began, as in the decodes below.
  if (group_first_ > 0) {
    if (const std::optional<bool> verdict = ahead_verdict()) return *verdict && decoder_.head_done;
  }
  ahead_.reset();
  if (overflowed_) return copied_video_edges_decode(path_, 0);
  // A file of one group is decoded whole, its first picture with the group.
  if (group_first_ == 0) decoder_.head_done = false;
  decoder_.in_group = true;
  decoder_.group_first_pts = group_first_pts_;
  if (!open_decoder()) return false;
  // Each held packet goes once the decoder has it, as its pictures arrive.
  for (ffmpeg::PacketHandle& packet : held_) {
    if (!decoder_.decode(packet.get())) return false;
    packet.reset();
  }
  held_.clear();
  return decoder_.decode(nullptr) && decoder_.head_done && decoder_.group_pictures == group_pictures_;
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
    if (!packet_ || !open()) return false;
    group_ = find_last_group();
    if (group_.video_packets == 0 || !open()) return false;
    const AVStream* video = input_->streams[stream_];
    if (!decoder_.open(video->codecpar, video->time_base)) return false;
    decoder_.group_first_pts = group_.first_pts;
    std::uint64_t number = 0;
    while (av_read_frame(input_.get(), packet_.get()) >= 0) {
      const bool is_video = packet_->stream_index == stream_;
      const std::uint64_t at = is_video ? number++ : 0;
      if (is_video && at == group_.first_packet) {
        if (at > 0) {
          if (!decoder_.head_done && (!decoder_.decode(nullptr) || !decoder_.head_done)) return false;
          avcodec_flush_buffers(decoder_.context.get());
        }
        decoder_.in_group = true;
      }
      const bool wanted = is_video && (decoder_.in_group || !decoder_.head_done);
      const bool decoded = !wanted || decoder_.decode(packet_.get());
      av_packet_unref(packet_.get());
      if (!decoded) return false;
    }
    return decoder_.decode(nullptr) && decoder_.head_done && decoder_.group_pictures == group_.pictures;
  }

 private:
  bool open() {
    if (!copy::open_source(path_, input_)) return false;
    stream_ = ffmpeg::primary_video_stream(input_.get());
    return stream_ >= 0;
  }

  LastGroup find_last_group() {
    LastGroup group;
    const AVCodecParameters* parameters = input_->streams[stream_]->codecpar;
    while (av_read_frame(input_.get(), packet_.get()) >= 0) {
      if (packet_->stream_index == stream_) {
        const std::uint64_t number = group.video_packets++;
        if (bitstream::packet_has_random_access_nal(packet_.get(), parameters, false) || number == 0) {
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
  ffmpeg::PacketHandle packet_;
  int stream_ = -1;
  LastGroup group_;
  EdgeDecoder decoder_;
};

}  // namespace

bool copied_video_edges_decode(const std::string& path, std::size_t group_bytes_held, bool decode_ahead) {
  if (group_bytes_held == 0) return TwoReadEdgeDecode(path).run();
  ffmpeg::FormatInputHandle input;
  ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!packet || !copy::open_source(path, input)) return false;
  VideoEdgeDecode edges(path, input.get(), group_bytes_held, decode_ahead);
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    edges.observe(*packet, nullptr);
    av_packet_unref(packet.get());
  }
  return edges.finish();
}

}  // namespace veltrane::media::range
