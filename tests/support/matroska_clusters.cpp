/*
 * Reads a Matroska file into memory and hops from one element of the Segment to the next by their
 * sizes, looking inside a cluster only at its first child. A single cursor, moved by the number
 * reader, carries the walk.
 */
#include "tests/support/matroska_clusters.h"

#include <stdexcept>
#include <vector>

#include "tests/support/test_files.h"

namespace veltrane::test {

ClusterChecksums cluster_checksums(const std::filesystem::path& path) {
  const std::vector<std::uint8_t> bytes = read_file_bytes(path);
  // One EBML number at `at`: an element ID keeps its length marker, a size drops it.
  const auto number = [&](std::size_t& at, bool id) -> std::uint64_t {
    // A zero first byte has no length marker; refusing it also guarantees that the loop below
    // ends.
    if (at >= bytes.size() || bytes[at] == 0) throw std::runtime_error("bad EBML number");
    int length = 1;
    while ((bytes[at] & (0x80 >> (length - 1))) == 0) ++length;
    if (at + static_cast<std::size_t>(length) > bytes.size()) throw std::runtime_error("short EBML number");
    // The size byte 0x84 gives 4, while the ID 0xBF stays 0xBF.
    std::uint64_t value = id ? bytes[at] : bytes[at] & (0xFF >> length);
    for (int i = 1; i < length; ++i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    at += static_cast<std::size_t>(length);
    return value;
  };
  ClusterChecksums found;
  std::size_t at = 0;
  if (number(at, true) != 0x1A45DFA3) throw std::runtime_error("no EBML header");
  // The call first moves at past the size field, then the body length is added.
  at += number(at, false);
  if (number(at, true) != 0x18538067) throw std::runtime_error("no Segment");
  number(at, false);  // the Segment runs to the end of the file
  while (at < bytes.size()) {
    const std::uint64_t id = number(at, true);
    const std::uint64_t size = number(at, false);
    if (id == 0x1F43B675) {
      ++found.clusters;
      // A copy of the cursor, so the peek leaves at on the cluster's start for the skip below.
      std::size_t child = at;
      if (number(child, true) == 0xBF) ++found.checksummed;
    }
    at += size;
  }
  return found;
}

}  // namespace veltrane::test
