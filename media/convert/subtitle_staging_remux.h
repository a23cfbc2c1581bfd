#pragma once
// The subtitle stage's Matroska copy of a whole source, written as a work
// piece through the audited remux; its report's text is what the stage reads.

#include <string>

namespace veltrane::media::convert {

std::string remux_for_subtitle_staging(const std::string& input, const std::string& output);

}  // namespace veltrane::media::convert
