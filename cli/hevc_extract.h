#pragma once
// The HEVC video of a container as a raw Annex-B elementary stream: the input
// the metadata lab and the index subcommands take.

#include <string>

namespace veltrane::cli {

// Writes the first HEVC stream of `input_path`, through FFmpeg's
// hevc_mp4toannexb filter, to `output_path`. The bytes go to a work file
// beside the output, published only once the whole stream was written, so a
// failure (no HEVC stream, an unreadable input, the output naming the input
// under any spelling, a full disk) leaves whatever stood at the output as it
// was. The input is held from before its first read to the publish: one cut
// short or renamed over meanwhile fails with "source changed during export".
struct HevcExtraction {
  bool published = false;
  std::string error;  // the reason of a failure that has one
};
HevcExtraction extract_hevc_annex_b(const std::string& input_path, const std::string& output_path);

}  // namespace veltrane::cli
