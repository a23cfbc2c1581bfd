#pragma once
// The audit of an exported video range against its source: whether a player
// of the source can take the output's video in place of exactly the expected
// frames. Picture content is not compared.

#include <cstdint>
#include <string>

#include "core/step_outcome.h"
#include "media/boundary/boundary_encode.h"

namespace veltrane::media {

// "boundary-validation-report-v2": same codec and compatible profile, same
// geometry, pixel format and colour description, every decoded picture coded
// with the source's field order (as its first pictures show), a key packet first, sane
// timestamps, and exactly `expected_frames` decodable pictures (scope
// "complete", up to 512 expected; one picture more is decoded to catch an
// extra one). Beyond 512 only the first 256 pictures are decoded
// ("boundary-sample"), while every packet is still read. Bare error objects
// when a file does not open, has no video stream or no decoder.
std::string validate_mkv_boundary(const std::string& source, const std::string& output,
                                  std::uint64_t expected_frames);
// The same audit as a value: passed, refused by the audit, or failed to run.
// `probes` with a field order holds how the source's first pictures are coded,
// found by the encodes of the same source (decoded here otherwise).
core::StepOutcome validate_mkv_boundary_outcome(const std::string& source, const std::string& output,
                                                std::uint64_t expected_frames,
                                                const BoundarySourceProbes* probes = nullptr);

}  // namespace veltrane::media
