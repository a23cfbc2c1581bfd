#pragma once
// Copies the video, audio and subtitle streams of two or more inputs
// (elementary streams or whole containers) into one new container chosen by
// the output's extension, interleaved by decode time, without re-encoding;
// then reads the written file back and audits it before it replaces anything
// at the output path. HEVC bound for MP4 or MOV is delivered as "hvc1".

#include <string>
#include <vector>

#include "media/convert/elementary_multiplex_report.h"
#include "media/convert/mpegts_mux_options.h"
#include "media/convert/output_target.h"
#include "platform/files.h"

namespace veltrane::media::convert {

// The multiplex's report, or its refusal. Whatever stood at the output stays
// untouched unless the report passed. With a `release` the output is an empty
// file the caller reserved: the passed file takes the name only once released
// and while free (MuxedOutput::publish_released), so the file system does not
// flush it as it would for a rename over a file.
ElementaryMultiplexReport multiplex_elementary_streams(const std::vector<std::string>& inputs,
                                                       const std::string& output, const MpegTsMuxOptions& options,
                                                       const platform::ReleaseReservation& release = {});

// The same into a file the caller reserved and keeps (its staging file),
// written in place: a reservation that no longer names that regular file is
// refused with "output open failed"; a failed run leaves the file empty.
ElementaryMultiplexReport multiplex_elementary_streams(const std::vector<std::string>& inputs,
                                                       const ReservedOutputFile& output,
                                                       const MpegTsMuxOptions& options);

}  // namespace veltrane::media::convert
