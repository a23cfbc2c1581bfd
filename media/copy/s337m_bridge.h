#pragma once
// The Dolby E bridge: every burst of a raw SMPTE 337M carrier becomes, byte for
// byte as it lies in the carrier, one packet of a single 24-bit PCM Matroska
// track, so the Dolby E bitstream survives untouched in a file editors read.

#include <filesystem>
#include <string>

#include "core/step_outcome.h"

#include "media/foundation/ffmpeg/muxed_output.h"

namespace veltrane::media::copy {

// Writes the bridge of `source` into `output`'s work file for `target`; the
// work file is left complete but unpublished. Returns "copy-report-v1" with the
// bridge keys, or {"error":...}.
core::StepOutcome copy_s337m_to_mkv(const std::string& source, const std::filesystem::path& target,
                                    ffmpeg::MuxedOutput& output);

// The bridge form of "copy-validation-report-v2": the output's bridge track
// against the carrier's bursts.
core::StepOutcome validate_s337m_bridge(const std::string& source, const std::string& output);

}  // namespace veltrane::media::copy
