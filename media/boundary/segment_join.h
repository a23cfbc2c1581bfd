#pragma once
// Joining two video-only Matroska segments of one source without re-encoding:
// every video packet of the first, then every video packet of the second,
// retimed to continue where the first ends. One configuration record stays on
// the output track; the other segment's parameter sets go in band, so each
// picture of the result decodes.

#include <cstdint>
#include <functional>
#include <string>

#include "core/step_outcome.h"

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/muxed_output.h"

namespace veltrane::media::boundary {

// "join-report-v1" on success; otherwise a JSON object whose first member is
// "error" (a bare object for set-up failures, "segment join failed" with
// "phase" and counters for failures while packets are read or written).
// `first_source_frame` and `second_source_frame` are the source display frames
// the segments start at; `parameters_from_first` chooses whose codec
// parameters the output track takes; a non-empty `timing_source` places the
// second segment at the source's own distance between the two start frames.
// The output appears only when the join succeeded; a failure leaves whatever
// stood at `output` untouched.
std::string join_mkv_video_segments(const std::string& first, const std::string& second, const std::string& output,
                                    std::uint64_t first_source_frame, std::uint64_t second_source_frame,
                                    bool parameters_from_first, const std::string& timing_source);

// How the join opens an input segment: 0 and the opened container, or a
// negative FFmpeg error. The join above opens local files only; tests open
// through byte streams of their own to meet read failures.
using SegmentOpener = std::function<int(ffmpeg::FormatInputHandle& input, const std::string& path)>;

std::string join_mkv_video_segments_with(const std::string& first, const std::string& second,
                                         const std::string& output, std::uint64_t first_source_frame,
                                         std::uint64_t second_source_frame, bool parameters_from_first,
                                         const std::string& timing_source, const SegmentOpener& open);

// The joins above as values: passed with "join-report-v1", or failed with the
// phase and FFmpeg code of the packet read or write that stopped them.
// `kind` says who reads the joined file.
core::StepOutcome join_mkv_video_segments_outcome(const std::string& first, const std::string& second,
                                                  const std::string& output, std::uint64_t first_source_frame,
                                                  std::uint64_t second_source_frame, bool parameters_from_first,
                                                  const std::string& timing_source,
                                                  ffmpeg::WrittenFile kind = ffmpeg::WrittenFile::delivered);
core::StepOutcome join_mkv_video_segments_outcome_with(const std::string& first, const std::string& second,
                                                       const std::string& output, std::uint64_t first_source_frame,
                                                       std::uint64_t second_source_frame, bool parameters_from_first,
                                                       const std::string& timing_source, const SegmentOpener& open,
                                                       ffmpeg::WrittenFile kind = ffmpeg::WrittenFile::delivered);

}  // namespace veltrane::media::boundary
