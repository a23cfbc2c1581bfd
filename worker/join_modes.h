#pragma once
// The joiner's mode: files named in a list file joined end to end without
// re-encoding into the container the output's extension names.

#include <filesystem>
#include <string>
#include <vector>

#include "worker/mode_options.h"

namespace veltrane::worker {

// The paths of a join list: one per line, lines ended by LF or CR LF (the
// last may lack its end), empty lines skipped, nothing else trimmed; the
// bytes as written. A list that is not a readable regular file of at most
// 64 MiB (a FIFO, a folder, a device) gives no paths.
std::vector<std::string> read_join_list(const std::filesystem::path& list);

// Why the paths read from `list` are not a list of names, naming the list,
// the line and (at most 40 bytes of) what it holds: a line with a control
// byte (a NUL, an escape, ...) is binary data, not a path. Empty when every
// line is text.
std::string join_list_refusal(const std::filesystem::path& list, const std::vector<std::string>& paths);

// --join-media: the paths of --list joined into --output, read back when
// output verification is on, with "joiner-progress-v1" lines on standard
// error; the report with its completion fields, exit 0 or 5.
int run_join_media(const ModeOptions& options);

}  // namespace veltrane::worker
