#pragma once
// "seek-validation-report-v1": whether seeking in a file lands on the pictures
// a decode from the start gives. The whole video is decoded once, keeping each
// frame's timestamp and pixel hash; then frames drawn by a seeded generator are
// sought (plain backward seeks: showing where they land wrong is the point)
// and compared with that record. The first mismatch ends the run.

#include <cstdint>
#include <random>
#include <string>

namespace veltrane::media::preview {

std::string validate_random_seeks(const std::string& path, std::uint64_t iterations, std::uint64_t seed);

// An index in 0..n-1 (n >= 1) drawn as the standard library's uniform integer
// distribution draws it from a 64-bit generator: the high half of draw x n,
// drawing again while the low half is below (2^64 - n) mod n. Written out so
// that runs repeat across standard libraries.
std::uint64_t draw_seek_index(std::mt19937_64& generator, std::uint64_t n);

}  // namespace veltrane::media::preview
