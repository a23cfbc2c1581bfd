#pragma once
// `preview` (one decoded picture through the in-process preview transport),
// `frame` (the decoded-frame report) and `seek-stress` (the random-seek
// validation with the tool's fixed seed).

#include <cstdint>
#include <string_view>

#include "cli/dispatch.h"

namespace veltrane::cli {

inline constexpr std::string_view preview_usage = "usage: veltrane-cli preview --input <container> --frame <index> [--bgra]";
inline constexpr std::string_view frame_usage =
    "usage: veltrane-cli frame --input <container> --frame <index> [--max-decode N]";

// The eight letters "VELTRANE", the first in the most significant byte, so
// that two runs on one file seek to the same frames.
inline constexpr std::uint64_t seek_stress_seed = 0x56454C5452414E45ull;

int run_preview(const Arguments& args);
int run_frame(const Arguments& args);
int run_seek_stress(const Arguments& args);

}  // namespace veltrane::cli
