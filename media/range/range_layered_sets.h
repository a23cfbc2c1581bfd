#pragma once
// HEVC parameter sets of a layer above the base layer (multi-layer streams)
// have no place in an "hvc1" sample description, so MP4 and MOV cannot carry
// them beside re-encoded pictures, whose sets must go into descriptions of
// their own: such a stream is refused before anything is rendered.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/index/source_session.h"
#include "media/range/range_second_video.h"

struct AVFormatContext;

namespace veltrane::media::range {

// The sentence refusing the delivery into MP4 or MOV when the delivered video
// of `streams` (every deliverable one when empty) is HEVC whose configuration
// or first key picture carries a parameter set of a layer above the base
// layer and one of `ranges` re-encodes pictures; `way_out` closes it. Empty
// otherwise. `input` is the session's file with its stream information read.
std::optional<std::string> layered_parameter_sets_refusal(const index::SourceSession& session,
                                                          const AVFormatContext* input,
                                                          const std::vector<std::uint64_t>& streams,
                                                          const std::vector<RenderedRangeCheck>& ranges,
                                                          std::string_view way_out);

}  // namespace veltrane::media::range
