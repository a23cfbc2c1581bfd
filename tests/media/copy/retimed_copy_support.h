#pragma once
// What the tests of the retiming copies read back: one stream's packets as
// ffprobe sees them, and report numbers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veltrane::test {

struct ProbedPacket {
  std::int64_t pts = INT64_MIN;  // INT64_MIN when ffprobe shows none
  std::int64_t dts = INT64_MIN;
  std::int64_t duration = 0;
  bool key = false;
  std::string hash;  // "MD5:..." of the payload
};

// The packets of stream `stream_index` of `path` in file order, in the stream's time base.
std::vector<ProbedPacket> probe_packets(const std::filesystem::path& path, int stream_index);

// Just the payload hashes of `packets`.
std::vector<std::string> hashes_of(const std::vector<ProbedPacket>& packets);

// A number member of a one-object report; throws when it is not there.
std::int64_t report_value(const std::string& report, const char* key);

}  // namespace veltrane::test
