// SMPTE 337M carrier files of arbitrary bytes: a carrier that parses is cut
// into bursts covering the file, writes back byte for byte and parses the same.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "media/foundation/payload/s337m_carrier.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_files.h"

using namespace veltrane::media;
using namespace veltrane::fuzz;

namespace {

bool same_frames(const std::vector<payload::S337mFrame>& a, const std::vector<payload::S337mFrame>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].preamble != b[i].preamble || a[i].payload != b[i].payload) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string input = scratch_path("carrier.s337m");
  static const std::string output = scratch_path("carrier-out.s337m");
  write_scratch_file(input, data, size);

  std::vector<payload::S337mFrame> frames{payload::S337mFrame{}};
  std::string error;
  const bool parsed = payload::parse_s337m_16le(input, &frames, &error);
  std::vector<payload::S337mFrame> again;
  FUZZ_CHECK(payload::parse_s337m_16le(input, &again) == parsed);
  if (!parsed) {
    FUZZ_CHECK(frames.empty() && again.empty() && !error.empty());
    return 0;
  }
  FUZZ_CHECK(same_frames(frames, again));
  std::uint64_t covered = 0;
  for (const auto& frame : frames) {
    FUZZ_CHECK(frame.preamble.size() == 8 && !frame.payload.empty() && frame.payload.size() % 2 == 0);
    covered += 8 + frame.payload.size();
  }
  FUZZ_CHECK(covered == size);
  FUZZ_CHECK(payload::s337m_payload_bytes(frames) + 8 * frames.size() == size);

  FUZZ_CHECK(payload::write_s337m_16le(frames, output, &error));
  const auto written = read_scratch_file(output);
  FUZZ_CHECK(written.size() == size && std::equal(written.begin(), written.end(), data));
  std::vector<payload::S337mFrame> reread;
  FUZZ_CHECK(payload::parse_s337m_16le(output, &reread));
  FUZZ_CHECK(same_frames(frames, reread));
  return 0;
}
