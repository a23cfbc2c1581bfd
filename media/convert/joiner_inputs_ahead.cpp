#include "media/convert/joiner_inputs_ahead.h"

#include <algorithm>
#include <system_error>

#include "media/copy/window_times.h"

namespace veltrane::media::convert {

InputsOpenedAhead::InputsOpenedAhead(const std::vector<std::string>& paths, std::size_t ahead, std::size_t skipped)
    : paths_(paths), ahead_(std::max<std::size_t>(ahead, 1)), skipped_(skipped), opens_(paths.size()) {}

// An open still going when the join ends early is waited for: its input is
// then closed with its future.
InputsOpenedAhead::~InputsOpenedAhead() {
  for (std::future<OpenedInput>& open : opens_) {
    if (open.valid()) open.wait();
  }
}

void InputsOpenedAhead::start_until(std::size_t end) {
  for (end = std::min(end, paths_.size()); started_ < end; ++started_) {
    if (started_ == skipped_) continue;
    const auto open = [&path = paths_[started_]] {
      OpenedInput opened;
      if (!copy::open_source(path, opened.input, &opened.status)) opened.input.reset();
      return opened;
    };
    // Without a thread to spare, the input is opened when it is taken.
    try {
      opens_[started_] = std::async(std::launch::async, open);
    } catch (const std::system_error&) {
      opens_[started_] = std::async(std::launch::deferred, open);
    }
  }
}

OpenedInput InputsOpenedAhead::take(std::size_t index) {
  start_until(index + 1 + ahead_);
  if (index >= opens_.size() || !opens_[index].valid()) return {};
  return opens_[index].get();
}

}  // namespace veltrane::media::convert
