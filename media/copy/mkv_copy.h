#pragma once
// Whole-file copy to Matroska without re-encoding, with fresh timestamps that
// start at zero or at the source's own; a Dolby E carrier goes through the
// bridge instead.

#include <optional>
#include <string>

#include "core/step_outcome.h"

#include "media/copy/packet_copy.h"
#include "media/foundation/ffmpeg/muxed_output.h"

namespace veltrane::media::copy {

struct SourceAuditPass;
struct LastPictureEnd;

// Copies every stream of `source` (UTF-8 path) into a new Matroska file at
// `output`. The file is written beside the output and moved over it only when
// complete: a failure leaves whatever stood there untouched and removes the
// work file. Returns "copy-report-v1" or an error object.
std::string copy_mkv_packets(const std::string& source, const std::string& output);

// The copy without its final move: `muxed` holds the complete work file for
// `output` on success. When `audit` is given, the copy fills it with the
// audit's source pass over the packets it reads, so that the audit of this
// copy need not read the source again. An audio packet's partial frame is
// carried as discard padding (ffmpeg::MuxedOutput::hand_over_played_samples).
// `last`, when given, ends the video stream it names where its last picture's
// own duration ends (an MP4 or MOV sample table's, which FFmpeg's reader can
// give as one tick). `times` says whether the copy starts at 0 or keeps the
// source's times.
core::StepOutcome copy_mkv_to_work(const std::string& source, const std::string& output, ffmpeg::MuxedOutput& muxed,
                                   std::optional<SourceAuditPass>* audit, const LastPictureEnd* last = nullptr,
                                   CopiedTimes times = CopiedTimes::from_zero);

}  // namespace veltrane::media::copy
