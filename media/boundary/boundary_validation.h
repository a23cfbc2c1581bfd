#pragma once
// The audit of an exported video range against its source: whether a player
// of the source can take the output's video in place of exactly the expected
// frames, and whether its re-encoded pictures show their source pictures.

#include <cstdint>
#include <string>
#include <vector>

#include "core/step_outcome.h"
#include "media/boundary/boundary_encode.h"
#include "media/boundary/picture_check.h"
#include "media/index/decode_contexts.h"
#include "media/index/picture_windows.h"

namespace veltrane::media::boundary {

// "boundary-validation-report-v1": same codec and compatible profile, same
// geometry, pixel format and colour description, every decoded picture coded
// with the source's field order (as its first pictures show), a key packet first, sane
// timestamps, exactly `expected_frames` decodable pictures (scope
// "complete", up to 512 expected; one picture more is decoded to catch an
// extra one), and every decoded re-encoded picture its own source picture
// (see ReencodedPictureCheck). Beyond 512 only the first 256 pictures are
// decoded ("boundary-sample"), while every packet is still read. Bare error
// objects when a file does not open, has no video stream or no decoder. The
// output's pictures are all taken as re-encoded, the first placed in the
// source by its pixels.
std::string validate_mkv_boundary(const std::string& source, const std::string& output,
                                  std::uint64_t expected_frames);
// The same audit as a value: passed, refused by the audit, or failed to run.
// `probes` with a field order holds how the source's first pictures are coded,
// found by the encodes of the same source (decoded here otherwise).
// `reencoded`, when given, names the output's re-encoded pictures and their
// source frames: only those are compared with the source. `pieces`, given
// with them, are the output's pictures in order, copied or encoded anew, the
// copied ones proven the source's packets by their bytes: the packets are
// then read whole, counted one picture each, and only the windows where
// decoder state changes are decoded (index::seam_windows: every re-encoded
// picture, the pictures on either side of each seam, the last ones), scope
// "seam-windows"; a file whose packets do not name one picture each is
// decoded whole. `source_seen` is shown the source pictures the comparison
// decodes (ReencodedPictureCheck). With `proof.source`, a copied piece that
// decodes as its source run (index/decode_contexts.h) is left out of the
// windows; `proof.read` is given the output's placed contexts.
core::StepOutcome validate_mkv_boundary_outcome(const std::string& source, const std::string& output,
                                                std::uint64_t expected_frames,
                                                const BoundarySourceProbes* probes = nullptr,
                                                const std::vector<ReencodedPictures>* reencoded = nullptr,
                                                const std::vector<index::PlannedPiece>* pieces = nullptr,
                                                const SourcePictureSeen& source_seen = {},
                                                const index::ContextProof& proof = {});

}  // namespace veltrane::media::boundary
