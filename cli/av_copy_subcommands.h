#pragma once
// `copy-audio-window` and `validate-audio-copy`: an audio window copied into
// Matroska and its audit; `mux-mkv` and `validate-mkv-av`: that window muxed
// with a file's video and the audit of the result.

#include "cli/dispatch.h"

namespace veltrane::cli {

int run_copy_audio_window(const Arguments& args);
int run_validate_audio_copy(const Arguments& args);
int run_mux_mkv(const Arguments& args);
int run_validate_mkv_av(const Arguments& args);

}  // namespace veltrane::cli
