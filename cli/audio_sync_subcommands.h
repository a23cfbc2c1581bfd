#pragma once
// The decoded-PCM report of a file's first audio stream (`audio-pcm`), the
// preview clock's drift decision for given numbers (`sync`), and the two
// requests to a running worker's control pipe (`ipc-ping`, `ipc-shutdown`).

#include <string_view>

#include "cli/dispatch.h"

namespace veltrane::cli {

inline constexpr std::string_view sync_usage =
    "usage: veltrane-cli sync --audio-pts A --video-pts V --tolerance T --audio-num N --audio-den D --video-num N "
    "--video-den D";

// audio-pcm --input P [--max-frames N]: the passed rule.
int run_audio_pcm(const Arguments& args);

// sync followed by seven option-and-value pairs in any order.
int run_sync(const Arguments& args);

// ipc-ping / ipc-shutdown --pipe NAME: 0 when the reply holds "ok":true, else 5.
int run_ipc_ping(const Arguments& args);
int run_ipc_shutdown(const Arguments& args);

}  // namespace veltrane::cli
