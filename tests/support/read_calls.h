#pragma once
// Every read(2) and pread(2) call of a test program, seen before it is made,
// as a library preloaded on read and pread sees them: FFmpeg's file protocol,
// the engine's own reads of a file and the C++ streams, one call each. Only a
// program that links read_calls.cpp has it; its definitions of read and pread
// take the place of the C library's for the whole process.
//
// ReadCallSeam counts the calls that read one file and acts once, before call
// number `act_at` (from 1; 0 or no action: it only counts), so a test can
// change a source before any one of a run's reads of it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace veltrane::test {

using ReadCallHook = std::function<void(int descriptor)>;
// Sets the hook every call goes through first (empty: none). Set and cleared
// by the test's own thread while the run is not reading.
void set_read_call_hook(ReadCallHook hook);

class ReadCallSeam {
 public:
  ReadCallSeam(std::filesystem::path watched, std::uint64_t act_at, std::function<void()> action)
      : watched_(std::move(watched)), act_at_(act_at), action_(std::move(action)) {
    set_read_call_hook([this](int descriptor) {
      std::error_code error;
      const auto named = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error);
      if (!error && named == watched_ && ++reads_ == act_at_ && action_) action_();
    });
  }
  ~ReadCallSeam() { set_read_call_hook({}); }
  ReadCallSeam(const ReadCallSeam&) = delete;
  ReadCallSeam& operator=(const ReadCallSeam&) = delete;
  std::uint64_t reads() const { return reads_; }

 private:
  std::filesystem::path watched_;
  std::uint64_t act_at_;
  std::function<void()> action_;
  // A run may read the source from more than one thread at a time.
  std::atomic<std::uint64_t> reads_ = 0;
};

}  // namespace veltrane::test
