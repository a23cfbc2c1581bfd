#pragma once
// The metadata lab ("metadata-lab"): the NAL inventory of a raw H.264 or HEVC
// stream, the container inventory, the synthetic Main10 HDR10 file, and a raw
// Dolby Vision RPU put in front of a stream. It reads its own options; its
// result is the tool's exit code (0 done, 2 usage, option or file errors,
// 3 the strict check failed, 4 generation failed or the container report
// holds an error).

#include "cli/dispatch.h"

namespace veltrane::cli {

inline constexpr std::string_view metadata_lab_usage =
    "usage: veltrane-cli metadata-lab --input <annex-b-file> [--codec h264|hevc] [--output report.json] [--strict] "
    "[--container] [--max-frames N] [--generate-mkv output.mkv] [--inject-rpu raw_rpu.bin]";

int metadata_lab(const Arguments& args);

}  // namespace veltrane::cli
