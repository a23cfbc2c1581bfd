#pragma once
// The audit of a whole-file Matroska copy against its source, and the two
// comparisons other audits share.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/step_outcome.h"
#include "media/copy/packet_copy.h"

struct AVDictionary;
struct AVFormatContext;
struct AVStream;

namespace veltrane::media::copy {

struct SourceAuditPass;

// "copy-validation-report-v2" of `output` (written by copy_mkv_packets) against
// `source`: structure and metadata, every payload after the Matroska
// normalisation, corrupt packets, read errors, timestamp order and HEVC
// presentation times; a Dolby E carrier is checked burst by burst against the
// bridge track. "copy-validation-report-v1" when either file cannot be opened.
// Memory stays bounded: the files are read in turns and only the payload
// digests one file delivers ahead of the other wait (HEVC presentation times
// are kept per packet).
std::string validate_mkv_copy(const std::string& source, const std::string& output);

// validate_mkv_copy, with the source pass taken from `pipelined` when the copy
// filled it (see copy_mkv_to_work) and it fits the output; `times` as the copy
// timed its packets.
core::StepOutcome validate_mkv_copy_with(const std::string& source, const std::string& output,
                                         std::optional<SourceAuditPass>* pipelined,
                                         CopiedTimes times = CopiedTimes::from_zero);

// Every entry of `expected` is in `actual` with the same bytes, except
// "duration" and "encoder". Relaxed (stream metadata): a missing "language"
// whose value is "und" is accepted, and "creation_time" may be found as
// VELTRANE_SOURCE_CREATION_TIME.
bool metadata_subset(const AVDictionary* expected, const AVDictionary* actual, bool relaxed);

// Equal dispositions, except that an audio stream marked for the visually
// impaired must stay so while its descriptions flag may differ.
bool dispositions_match(const AVStream* source, const AVStream* output);

}  // namespace veltrane::media::copy
