#pragma once
// Frame-accurate export of one frame range of a source into Matroska: packets
// are copied where both cuts fall on clean random-access pictures, otherwise
// the pictures next to an unclean cut are re-encoded (smart render). Every
// result is audited; the file is written beside the output and moved over it
// only when the audit passed, so a failed export leaves the output as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/step_outcome.h"
#include "media/boundary/boundary_encode.h"
#include "media/copy/export_progress.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "platform/files.h"

namespace veltrane::media {

// Told the name of a copied work file once its bytes are final, before its
// audit reads it, so that a caller may read them meanwhile (the delivery's
// digest); the name lasts until the export returns. The file becomes the
// output only when the export passes.
using FinishedWorkFile = std::function<void(const std::filesystem::path& work_file)>;

// The sentence refusing a range [first_frame, end_frame) that holds no frame
// (empty or reversed); empty for a range that holds at least one.
std::optional<std::string> empty_frame_range_refusal(std::uint64_t first_frame, std::uint64_t end_frame);

// Display frames [first_frame, end_frame) of `source` into `output`. A range
// without frames is refused before anything is opened. An empty
// `streams` delivers every deliverable stream. With a `release` the output is
// a name the caller reserved: the passed export takes it only once released
// and while free; the caller keeps a failed export's name off its list, as it
// is then free or someone else's. A `written` work piece (an output that a
// later step of the caller's run rewrites) is written without the Matroska
// CRC-32 elements. Returns "export-range-report-v2"
// ("export-range-report-v1" for the simulated full disk); callers judge it by
// "\"status\":\"PASSED\"".
std::string export_mkv_range(const std::string& source, const std::string& output, std::uint64_t first_frame,
                             std::uint64_t end_frame, const ExportProgress& progress,
                             const std::vector<std::uint64_t>& streams, const VideoFadeRange& fade,
                             bool allow_recovery_start, const FinishedWorkFile& finished = {},
                             const platform::ReleaseReservation& release = {},
                             WrittenFile written = WrittenFile::delivered);

// The same export as a value: passed, refused by its audit, or failed with its phase.
core::StepOutcome export_mkv_range_outcome(const std::string& source, const std::string& output,
                                           std::uint64_t first_frame, std::uint64_t end_frame,
                                           const ExportProgress& progress, const std::vector<std::uint64_t>& streams,
                                           const VideoFadeRange& fade, bool allow_recovery_start,
                                           const FinishedWorkFile& finished = {},
                                           const platform::ReleaseReservation& release = {},
                                           WrittenFile written = WrittenFile::delivered);

}  // namespace veltrane::media
