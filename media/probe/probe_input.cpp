/*
 * Opens probe inputs and reads their stream information under one shared deadline, which an
 * interrupt callback checks during blocking work.
 */
#include "media/probe/probe_input.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/foundation/ffmpeg/local_file.h"

namespace veltrane::media::probe {
namespace {

bool has_passed(const ProbeDeadline& deadline) { return std::chrono::steady_clock::now() >= deadline.expires; }

}  // namespace

ProbeDeadline probe_deadline_from_now() {
  // Five seconds on the steady clock, which changes to the system time do not move.
  return {std::chrono::steady_clock::now() + std::chrono::nanoseconds(5000000000)};
}

// A nonzero answer makes FFmpeg abandon the operation.
int interrupt_expired(void* opaque) {
  return has_passed(*static_cast<const ProbeDeadline*>(opaque)) ? 1 : 0;
}

ffmpeg::FormatInputHandle open_probe_input(const std::filesystem::path& path, ProbeDeadline& deadline, int* status) {
  ffmpeg::LocalInputOptions options;
  options.interrupt = interrupt_expired;
  // Passed by address, so the deadline must outlive the returned input.
  options.interrupt_opaque = &deadline;
  ffmpeg::FormatInputHandle input;
  const int opened = ffmpeg::open_local_input(input, path, options);
  if (status != nullptr) *status = opened;
  return input;
}

bool read_stream_info(AVFormatContext& input, const ProbeDeadline& deadline) {
  if (avformat_find_stream_info(&input, nullptr) < 0) return false;
  // Stream information that arrives after the deadline counts as a failure.
  return !has_passed(deadline);
}

}  // namespace veltrane::media::probe
