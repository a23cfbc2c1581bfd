#pragma once
// Synthetic SMPTE 337M carrier (16-bit little-endian) holding Dolby E bursts
// with a deterministic byte pattern instead of decodable audio, so that the
// copy, bridge and audit paths can be checked byte for byte.

#include <string>

namespace veltrane::cli {

// Writes `frame_count` (at least 4) bursts of 3840 bytes back to back and
// returns "dolby-e-fixture-v1": PASSED with "carrier", "frames" and "bytes",
// or FAILED with a "reason". A failed write, close or size check removes the
// output. Throws std::filesystem::filesystem_error when the written file's
// size cannot be read back.
std::string make_dolby_e_s337m_fixture(const std::string& output_path, int frame_count);

}  // namespace veltrane::cli
