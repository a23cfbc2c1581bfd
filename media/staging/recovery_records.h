#pragma once
// The repair's per-packet records, kept in an anonymous file beside the
// output rather than in memory: a four-hour broadcast has millions of packets.
// Records are fixed-size, appended in packet order, read forward and
// rewritten in place in one forward pass, each through one buffer of a few
// MB. Any failure of the file throws "Recovery record storage failed", a
// refused write as an OutputWriteError.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

namespace veltrane::media::staging::recovery {

inline constexpr std::int64_t unset_time = std::numeric_limits<std::int64_t>::min();

// A write into the output's folder that failed, with its FFmpeg status: the
// file system's cause (a full disk, a read-only one) names the way out.
struct OutputWriteError : std::runtime_error {
  OutputWriteError(const char* what, int failed_status) : std::runtime_error(what), status(failed_status) {}
  int status;
};

// One packet of the recording as the damage scan saw it. stream, size, pts,
// dts and pos are its identity, which the writing pass compares.
struct PacketInfo {
  std::uint32_t stream = 0;
  std::uint32_t size = 0;
  std::int64_t pts = unset_time;  // as read, stream time base
  std::int64_t dts = unset_time;
  std::int64_t pos = -1;
  // Video: corrected presentation and decoding times. Other streams: raw
  // microseconds until the plan puts them on the video timeline.
  std::int64_t time_us = unset_time;
  std::int64_t dts_us = unset_time;
  std::int64_t duration_us = 1;
  std::int64_t video_clock_us = 0;  // time_us of the latest video packet read so far
  std::uint64_t group = 0;          // video section of a video packet; 0 otherwise
  bool bad = false;                 // never delivered
};

class PacketRecords {
 public:
  // An empty store in `folder` (the output's folder); throws on failure.
  explicit PacketRecords(const std::filesystem::path& folder, std::size_t buffer_bytes = 4u << 20);
  ~PacketRecords();
  PacketRecords(const PacketRecords&) = delete;
  PacketRecords& operator=(const PacketRecords&) = delete;

  void append(const PacketInfo& record);
  std::uint64_t size() const { return count_; }
  // Calls `visit` with every record in order (index, record).
  void read(const std::function<void(std::uint64_t, const PacketInfo&)>& visit);
  // Calls `change` with every record in order and stores what it leaves.
  void rewrite(const std::function<void(std::uint64_t, PacketInfo&)>& change);

  // Forward reading one record at a time, for a pass that reads its own
  // input at the same pace (the writer). Only one reader at a time; the
  // store is not appended to while it reads.
  class Reader {
   public:
    explicit Reader(PacketRecords& records);
    // The next record, or null after the last.
    const PacketInfo* next();

   private:
    PacketRecords& records_;
    std::uint64_t index_ = 0;
    std::size_t buffered_ = 0;
    std::size_t position_ = 0;
  };

  // The records held in memory at most at any time.
  std::size_t buffer_records() const { return buffer_.size(); }
  int descriptor() const { return fd_; }

 private:
  void flush();
  std::size_t load(std::uint64_t first);
  void store(std::uint64_t first, std::size_t count);

  int fd_ = -1;
  std::vector<PacketInfo> buffer_;
  std::size_t pending_ = 0;  // appended records not yet written
  std::uint64_t count_ = 0;
};

}  // namespace veltrane::media::staging::recovery
