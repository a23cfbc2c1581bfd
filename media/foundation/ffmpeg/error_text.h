#pragma once
// FFmpeg's description of an error code, as reports and failure texts carry it.

#include <string>
#include <string_view>

namespace veltrane::media::ffmpeg {

// av_strerror's text (at most 63 characters); it comes from the C library,
// so a report escapes it.
std::string error_text(int code);

// "output X could not be written: No space left on device": a writer's
// failure to make, fill or put in place `output` (written beside it first),
// with the system's words for `code` and, for a full disk or a read-only
// file system, the way out.
std::string output_write_failure(std::string_view output, int code);

// Whether `code` is the output's file system refusing a write (full, over
// quota, read-only, past the file-size limit): no fault of the input, named
// by output_write_failure.
bool is_output_disk_failure(int code);

}  // namespace veltrane::media::ffmpeg
