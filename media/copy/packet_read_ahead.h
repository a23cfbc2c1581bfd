#pragma once
// A demuxer read on a thread of its own, ahead of the one that uses its
// packets: a copy's writing (muxing, checksums, write calls) then overlaps its
// reading (demuxing, parsing, read calls).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "media/foundation/ffmpeg/continuous_audio_read.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace veltrane::media::copy {

// Payload bytes a reading may run ahead of its user: enough for a few large
// pictures, small beside what the copy holds anyway.
inline constexpr std::size_t kReadAheadBytes = 1u << 20;

// How each packet is read: FFmpeg's own `av_read_frame`, or a caller's
// wrapper around it with the same answers.
using PacketReader = int (*)(AVFormatContext* input, AVPacket* packet);

class PacketReadAhead {
 public:
  // Starts reading `input` from where it stands. While the reading runs the
  // input belongs to it: the caller touches no more than its streams'
  // settings. At least one packet always waits, however large. An input
  // that may add streams as it is read (transport and program streams) is
  // read on the caller's thread instead, in `read`: its streams are not
  // settled while another thread reads. Its audio comes at the times its
  // bytes keep (ffmpeg::ContinuousAudioReader).
  explicit PacketReadAhead(AVFormatContext* input, std::size_t bytes_ahead = kReadAheadBytes,
                           PacketReader reader = &av_read_frame);
  ~PacketReadAhead();
  PacketReadAhead(const PacketReadAhead&) = delete;
  PacketReadAhead& operator=(const PacketReadAhead&) = delete;

  // Moves the next packet into `packet` and returns 0; after the last packet,
  // the status that ended the reading (AVERROR_EOF or the read's own error),
  // as the reader would have returned it at that point.
  int read(AVPacket* packet);
  // Ends the reading (a caller that stops early need not drain it) and waits
  // for the thread; the input is the caller's again, read past the packets
  // taken. Packets not taken are dropped.
  void stop();

 private:
  void run();

  AVFormatContext* input_;
  std::size_t limit_;
  PacketReader reader_;
  bool inline_;
  std::optional<ffmpeg::ContinuousAudioReader> continuous_;  // a transport or program stream read inline
  std::mutex mutex_;
  std::condition_variable room_;     // the reading may go on
  std::condition_variable arrived_;  // a packet or the end is there
  std::deque<ffmpeg::PacketHandle> queue_;
  std::size_t queued_bytes_ = 0;
  int end_status_ = 0;  // nonzero once the reading ended
  bool stopping_ = false;
  bool reader_waiting_ = false;  // `read` waits for a packet
  bool filler_waiting_ = false;  // the thread waits for room
  std::thread thread_;
};

}  // namespace veltrane::media::copy
