#pragma once
// Packets of an open input read ahead and their payloads hashed on a thread
// of their own, so that the staging copy's demultiplexing and hashing run
// beside its writing. The caller sees exactly what `ffmpeg::read_packet`
// would have answered, packet by packet, the final status included.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/staging/legacy_picture_scan.h"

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

  // The next packet moved into the blank `packet` with the `digest` of its
  // payload (0), or the read's final status (AVERROR_EOF or an error) once
  // every packet before it was taken; a failed hash is thrown there instead.
  int next(AVPacket* packet, Sha256& payload);

 private:
  void read(AVFormatContext* input);

  struct Slot {
    ffmpeg::PacketHandle packet;
    Sha256 payload{};
  };

  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable emptied_;
  std::size_t head_ = 0;  // packets taken
  std::size_t tail_ = 0;  // packets read
  bool ended_ = false;
  int status_ = 0;
  std::exception_ptr error_;
  bool stopping_ = false;
  std::thread reader_;
};

}  // namespace veltrane::media
