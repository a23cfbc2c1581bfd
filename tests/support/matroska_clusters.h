#pragma once
// Walks a Matroska file's top-level elements to count its clusters and how
// many of them open with a CRC-32 element (the muxer's cluster checksum).

#include <cstdint>
#include <filesystem>

namespace veltrane::test {

struct ClusterChecksums {
  std::uint64_t clusters = 0;
  std::uint64_t checksummed = 0;
};

// Throws std::runtime_error when the file is not a Matroska file it can walk.
ClusterChecksums cluster_checksums(const std::filesystem::path& path);

}  // namespace veltrane::test
