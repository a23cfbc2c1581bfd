#pragma once
// Counts the reads of one file's bytes by the engine's FFmpeg inputs and acts
// once, between two of them (through the local-file open's read hook), so a
// test can change a source in the middle of a run without timing.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

#include "media/foundation/ffmpeg/local_file.h"

namespace veltrane::test {

class ReadSeam {
 public:
  // `action` runs before read number `act_after` (counted from 1; 0 or no
  // action: it only counts).
  ReadSeam(const std::filesystem::path& watched, std::uint64_t act_after, std::function<void()> action)
      : watched_(watched), act_after_(act_after), action_(std::move(action)) {
    media::ffmpeg::set_input_read_hook([this](const std::filesystem::path& input) {
      if (input != watched_) return false;
      if (++reads_ == act_after_ && action_) action_();
      return false;
    });
  }
  ~ReadSeam() { media::ffmpeg::set_input_read_hook({}); }
  ReadSeam(const ReadSeam&) = delete;
  ReadSeam& operator=(const ReadSeam&) = delete;
  std::uint64_t reads() const { return reads_; }

 private:
  std::filesystem::path watched_;
  std::uint64_t act_after_;
  std::function<void()> action_;
  // Steps may read the source from more than one thread at a time.
  std::atomic<std::uint64_t> reads_ = 0;
};

}  // namespace veltrane::test
