#pragma once
// `audio-timing` and `audio-select`: the packet reports that take options
// beyond --input. A malformed number reaches the outer handler (exit 2).

#include "cli/dispatch.h"

namespace veltrane::cli {

// --input P at argv[2]; --max-packets N anywhere from argv[4] on (last one
// wins, 8 when absent). Exit 0 whatever the report says.
int run_audio_timing(const Arguments& args);

// --input P, --video-start-pts S, --video-end-pts E at argv[2], argv[4],
// argv[6]; the end is parsed first. Exit 4 on an "error" text.
int run_audio_select(const Arguments& args);

}  // namespace veltrane::cli
