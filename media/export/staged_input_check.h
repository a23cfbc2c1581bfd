#pragma once
// Whether an edit export's source would need a staged input: a verified
// private copy that normalises what the range copies cannot carry as it is.
// The staged inputs are not part of this build, so such a source is refused
// with the stage that would take it, before any file is written; every other
// source passes through unchanged. Internal to the edit export.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::media {

struct ProbedSource;

// The staged input a source would need, in the order the pipeline meets them.
enum class StagedInputNeed {
  teletext,       // DVB teletext among the delivered streams
  latm,           // LATM or LOAS AAC among the delivered streams
  subtitle,       // MP4 timed text (MOV_TEXT) among the delivered streams
  legacy_timing,  // primary video whose frame times need repair
};

struct StagedInputRefusal {
  StagedInputNeed need = StagedInputNeed::latm;
  std::string reason;
};

// Reads the streams of `probed`, the source opened with its stream
// information (see probed_source.h); `source` names it for its indexes.
// The delivered streams are `selected`, or every stream when it is empty. The
// legacy timing test: H.264 whose frame timestamps for [0, frame_count) the
// index cannot give as a rising list, or MPEG-4 Part 2 with packed B-frames.
// None when nothing needs staging, or when the source does not open (the
// steps after this one then report that).
std::optional<StagedInputRefusal> staged_input_refusal(const ProbedSource& probed, const std::string& source,
                                                       std::uint64_t frame_count,
                                                       const std::vector<std::uint64_t>& selected);

}  // namespace veltrane::media
