#pragma once
// The joiner's opens of its inputs, a few ahead of their use (private to the
// joiner). Each open finds its input's stream information, which decodes a
// few pictures; opened side by side, the inputs' opens overlap instead of
// adding up. Every input is opened as copy::open_source opens it, whichever
// thread opens it, so what is read from it is what a single open reads.

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

namespace veltrane::media::convert {

struct OpenedInput {
  ffmpeg::FormatInputHandle input;  // empty when the open failed
  int status = 0;                   // copy::open_source's error code, 0 when opened
};

class InputsOpenedAhead {
 public:
  // `paths` are opened in their order, at most `ahead` beyond the one taken
  // last; the input at `skipped` (one its caller holds open already) is not.
  InputsOpenedAhead(const std::vector<std::string>& paths, std::size_t ahead, std::size_t skipped = SIZE_MAX);
  ~InputsOpenedAhead();
  InputsOpenedAhead(const InputsOpenedAhead&) = delete;
  InputsOpenedAhead& operator=(const InputsOpenedAhead&) = delete;

  // Waits for the open of input `index` (each taken once, in increasing
  // order); an empty input with status 0 for the skipped one.
  OpenedInput take(std::size_t index);

 private:
  void start_until(std::size_t end);

  const std::vector<std::string>& paths_;
  std::size_t ahead_;
  std::size_t skipped_;
  std::size_t started_ = 0;
  std::vector<std::future<OpenedInput>> opens_;
};

}  // namespace veltrane::media::convert
