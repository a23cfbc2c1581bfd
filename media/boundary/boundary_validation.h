#pragma once
// The audit of an exported video range against its source: whether a player
// of the source can take the output's video in place of exactly the expected
// frames. Picture content is not compared.

#include <cstdint>
#include <string>

#include "core/step_outcome.h"

namespace veltrane::media {

// "boundary-validation-report-v1": same codec and compatible profile, same
// geometry, pixel format and colour description, a key packet first, sane
// timestamps, and exactly `expected_frames` decodable pictures (scope
// "complete", up to 512 expected; one picture more is decoded to catch an
// extra one). Beyond 512 only the first 256 pictures are decoded
// ("boundary-sample"), while every packet is still read. Bare error objects
// when a file does not open, has no video stream or no decoder.
std::string validate_mkv_boundary(const std::string& source, const std::string& output,
                                  std::uint64_t expected_frames);
// The same audit as a value: passed, refused by the audit, or failed to run.
core::StepOutcome validate_mkv_boundary_outcome(const std::string& source, const std::string& output,
                                                std::uint64_t expected_frames);

}  // namespace veltrane::media
