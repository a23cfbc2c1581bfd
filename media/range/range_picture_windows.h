#pragma once
// The picture audit of a smart-rendered range of any length: the output is
// decoded only where decoder state changes (every re-encoded picture, the
// pictures on either side of each seam and the last ones), each window from
// the key picture before it so that a seam decodes as a player decodes it,
// and each decoded picture is judged against its own source picture as the
// boundary audit judges re-encoded ones. The copied pictures between are
// the source's packets, proven by the stream audit.

#include <cstdint>
#include <string>
#include <vector>

#include "core/step_outcome.h"
#include "media/boundary/picture_check.h"
#include "media/index/decode_contexts.h"
#include "media/index/picture_windows.h"

namespace veltrane::media::range {

// "boundary-validation-report-v1" with decode scope "seam-windows": passed
// when every picture of the windows came out of the decoder and each one in
// `compared` (output pictures; those a fade changed on purpose lie outside)
// is its own source picture. `pieces` are the output's pictures in order,
// output picture o showing source frame `first_frame` + o. An output whose
// packets do not name one picture each cannot be placed: the audit is left
// to the encoder's and the stream audit's checks, as its scope says.
// `watch` sees every packet of the audit's one whole reading of the output,
// then each picture of the windows. `source_seen` is shown the source
// pictures the comparison decodes (boundary::ReencodedPictureCheck). With
// `proof.source`, a copied piece that decodes as its source run
// (index/decode_contexts.h) is left out of the windows; `proof.read` is
// given the output's placed contexts.
core::StepOutcome audit_range_picture_windows(const std::string& source, const std::string& output,
                                              std::uint64_t first_frame,
                                              const std::vector<index::PlannedPiece>& pieces,
                                              index::PictureWindow compared, const ffmpeg::PacketWatch& watch = {},
                                              const boundary::SourcePictureSeen& source_seen = {},
                                              const index::ContextProof& proof = {});

}  // namespace veltrane::media::range
