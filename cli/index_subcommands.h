#pragma once
// The index subcommands: the HEVC access-unit index cache of a raw Annex-B
// file (`index`, `validate-index`, `repair-index`) and the decoded frame index
// of a container (`frame-index`).

#include <string_view>

#include "cli/dispatch.h"

namespace veltrane::cli {

inline constexpr std::string_view index_usage =
    "usage: veltrane-cli index --input <annex-b-hevc> [--output <index.json>]";
inline constexpr std::string_view validate_index_usage =
    "usage: veltrane-cli validate-index --input <source> --index <cache.json>";
inline constexpr std::string_view frame_index_usage =
    "usage: veltrane-cli frame-index --input <container> [--video-stream N] [--cache path]";

int run_index(const Arguments& args);
int run_validate_index(const Arguments& args);
int run_repair_index(const Arguments& args);
int run_frame_index(const Arguments& args);

}  // namespace veltrane::cli
