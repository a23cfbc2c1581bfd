#pragma once
// Counts the reads of one file's bytes by the engine's FFmpeg inputs and acts
// once, between two of them (through the local-file open's read hook), so a
// test can change a source in the middle of a run without timing. With
// `Reads::every`, the engine's own reads of the file (the fingerprint's head
// and tail, tables read in place) count too, in the order they come.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "media/foundation/ffmpeg/local_file.h"
#include "platform/files.h"

namespace veltrane::test {

class ReadSeam {
 public:
  enum class Reads { ffmpeg, every };

  // `action` runs before read number `act_after` (counted from 1; 0 or no
  // action: it only counts).
  ReadSeam(const std::filesystem::path& watched, std::uint64_t act_after, std::function<void()> action,
           Reads counted = Reads::ffmpeg)
      : watched_(watched), act_after_(act_after), action_(std::move(action)) {
    media::ffmpeg::set_input_read_hook([this](const std::filesystem::path& input) {
      if (input == watched_) count();
      return false;
    });
    if (counted == Reads::every) {
      platform::set_file_read_hook([this](int descriptor) {
        std::error_code error;
        const auto named = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error);
        if (!error && named == watched_) count();
      });
    }
  }
  ~ReadSeam() {
    media::ffmpeg::set_input_read_hook({});
    platform::set_file_read_hook({});
  }
  ReadSeam(const ReadSeam&) = delete;
  ReadSeam& operator=(const ReadSeam&) = delete;
  std::uint64_t reads() const { return reads_; }

 private:
  void count() {
    if (++reads_ == act_after_ && action_) action_();
  }

  std::filesystem::path watched_;
  std::uint64_t act_after_;
  std::function<void()> action_;
  // Steps may read the source from more than one thread at a time.
  std::atomic<std::uint64_t> reads_ = 0;
};

}  // namespace veltrane::test
