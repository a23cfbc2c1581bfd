#pragma once
// Repair of a damaged broadcast recording (an MPEG transport stream with one
// H.264 or HEVC video stream): every video section that does not decode
// cleanly from its own random-access picture, the audio and subtitles of the
// removed time, and bad audio and teletext packets with the video around
// them are left out, timestamp jumps are closed up, and the rest is copied
// bit for bit (the retained video rebuilt with libx264 when a kept section
// after a cut begins at an open GOP). The new file is decoded completely
// before it is published, never over an existing name, together with its
// report beside it (output + ".recovery.json").

#include <filesystem>
#include <functional>
#include <string>

#include "media/staging/recovery_report.h"

namespace veltrane::media::staging {

// Passed with the repair's figures (the same report, written, lies beside the
// output), or failed with the error of whatever stopped it (then
// the input, the output path and the report path are as they were, and no
// temporary file remains). `progress` (may be empty) receives the phase text
// and a fraction that never goes back. Anything standing at `cancel_file`
// (empty: never) stops the run with "Recovery cancelled".
RecoveryReport recover_zavodovidod(const std::filesystem::path& input, const std::filesystem::path& output,
                                   const std::function<void(const char*, double)>& progress,
                                   const std::filesystem::path& cancel_file);

}  // namespace veltrane::media::staging
