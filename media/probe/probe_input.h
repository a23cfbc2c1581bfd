#pragma once
// Opening a source under a fixed deadline, so that a slow or stalled read ends
// in a failure instead of holding the caller.

#include <chrono>
#include <filesystem>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"

struct AVFormatContext;

namespace veltrane::media::probe {

// The moment after which FFmpeg abandons every blocking operation on the
// container it was installed on. It must outlive that container.
struct ProbeDeadline {
  std::chrono::steady_clock::time_point expires;
};

// Five seconds from now.
ProbeDeadline probe_deadline_from_now();

// FFmpeg interrupt callback: 1 once the steady clock has reached the
// ProbeDeadline that `opaque` points to, else 0.
int interrupt_expired(void* opaque);

// Opens the local container at `path` (FFmpeg probes its format) with
// `deadline` as its interrupt; stream information is not read. Empty when it
// cannot be opened or the deadline passed first; `status`, when given,
// receives the open's FFmpeg error (0 when it opened).
ffmpeg::FormatInputHandle open_probe_input(const std::filesystem::path& path, ProbeDeadline& deadline,
                                           int* status = nullptr);

// FFmpeg's stream-information pass on `input`, opened with `deadline`. False
// when it fails or the deadline passed during it: FFmpeg reports an
// interrupted pass as a success once any stream has its parameters, leaving
// the rest unread.
bool read_stream_info(AVFormatContext& input, const ProbeDeadline& deadline);

}  // namespace veltrane::media::probe
