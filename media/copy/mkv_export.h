#pragma once
// The delivering Matroska exports: a copy that is audited before it is handed
// over. The file is written beside the output and moved there only when the
// audit passed; every failure leaves the output path as it was.

#include <cstdint>
#include <string>
#include <vector>

#include "core/step_outcome.h"
#include "media/copy/delivered_picture_times.h"
#include "media/copy/packet_copy.h"
#include "media/foundation/ffmpeg/muxed_output.h"

namespace veltrane::media::copy {

// Copies the whole source (copy_mkv_packets), audits it (validate_mkv_copy) and
// moves it to `output`, which must not exist: an existing destination, also one
// that appeared during the export, gives the "prepare" failure. Returns
// "export-report-v1" with both sub-reports embedded. A work piece that a later
// step rewrites is written without the Matroska checksums.
std::string export_mkv(const std::string& source, const std::string& output,
                       ffmpeg::WrittenFile written = ffmpeg::WrittenFile::delivered);

// The same export as a value: failed in phase "prepare", "source" or "copy"
// (the copy's own failure its one part), or finished, passed or refused by the
// audit (phase "validation"), with the copy and the audit as its parts. Its
// report text is the one `export_mkv` returns.
// `last`, when given, ends the video stream it names where its last picture's
// own duration ends, and `times` starts the copy at 0 or at the source's times
// (copy_mkv_to_work).
core::StepOutcome export_mkv_outcome(const std::string& source, const std::string& output,
                                     ffmpeg::WrittenFile written = ffmpeg::WrittenFile::delivered,
                                     const LastPictureEnd* last = nullptr,
                                     CopiedTimes times = CopiedTimes::from_zero);

// Copies the chosen source streams (ascending, repeats dropped) the same way,
// audits them and moves the result over `output`. Returns
// "selected-stream-export-v1".
std::string export_mkv_selected_streams(const std::string& source, const std::string& output,
                                        const std::vector<std::uint64_t>& streams,
                                        ffmpeg::WrittenFile written = ffmpeg::WrittenFile::delivered);
// The same export as a value: passed, refused by its audit, or failed with its
// reason; `last` and `times` as export_mkv_outcome takes them.
core::StepOutcome export_mkv_selected_streams_outcome(const std::string& source, const std::string& output,
                                                      const std::vector<std::uint64_t>& streams,
                                                      ffmpeg::WrittenFile written = ffmpeg::WrittenFile::delivered,
                                                      const LastPictureEnd* last = nullptr,
                                                      CopiedTimes times = CopiedTimes::from_zero);

}  // namespace veltrane::media::copy
