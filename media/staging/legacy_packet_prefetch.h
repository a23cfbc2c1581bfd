#pragma once
// Packets of an open input read ahead on a thread of their own, so that the
// staging copy's demultiplexing runs beside its hashing and writing. The
// caller sees exactly what `ffmpeg::read_packet` would have answered, packet
// by packet, the final status included.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVFormatContext;
struct AVPacket;

namespace veltrane::media {

class PacketPrefetch {
 public:
  // Starts reading `input`, which belongs to the reader until this object
  // ends; at most `depth` packets wait.
  PacketPrefetch(AVFormatContext* input, std::size_t depth);
  // Stops the reader and drops the packets not taken.
  ~PacketPrefetch();
  PacketPrefetch(const PacketPrefetch&) = delete;
  PacketPrefetch& operator=(const PacketPrefetch&) = delete;

  // The next packet moved into the blank `packet` (0), or the read's final status
  // (AVERROR_EOF or an error) once every packet before it was taken.
  int next(AVPacket* packet);

 private:
  void read(AVFormatContext* input);

  std::vector<ffmpeg::PacketHandle> slots_;
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable emptied_;
  std::size_t head_ = 0;  // packets taken
  std::size_t tail_ = 0;  // packets read
  bool ended_ = false;
  int status_ = 0;
  bool stopping_ = false;
  std::thread reader_;
};

}  // namespace veltrane::media
