#pragma once
// Copies the video, audio and subtitle streams of two or more inputs
// (elementary streams or whole containers) into one new container chosen by
// the output's extension, interleaved by decode time, without re-encoding;
// then reads the written file back and audits it before it replaces anything
// at the output path. HEVC bound for MP4 or MOV is delivered as "hvc1".

#include <string>
#include <vector>

#include "media/convert/mpegts_mux_options.h"

namespace veltrane::media {

// The "elementary-multiplex-v1" report, or a refusal in the
// "container-remux-v1" FAILED form. Whatever stood at the output stays
// untouched unless the report passed.
std::string multiplex_elementary_streams(const std::vector<std::string>& inputs, const std::string& output,
                                         const MpegTsMuxOptions& options);

}  // namespace veltrane::media
