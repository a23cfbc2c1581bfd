#pragma once
// Per-picture fingerprints of the dynamic HDR metadata of a file, so that a
// source and an export can be compared picture by picture.

#include <filesystem>
#include <string>

namespace veltrane::media::boundary {

// "hdr10plus-sequence-v1": decodes the first video stream and gives, per
// decoded picture in output (display) order, the hash and size of the HDR10+
// SEI NAL unit rebuilt from its metadata ("hash":"" and "bytes":0 when it has
// none). Packets the decoder refuses are skipped. Always "PASSED"; a file that
// cannot be opened, has no video or no decoder gives no entries.
std::string hdr10plus_sequence_report(const std::filesystem::path& path);

// "dovi-rpu-sequence-v1": without decoding, per video packet in file order,
// the hash and size of its first Dolby Vision RPU NAL unit (type 62) with a
// four-byte start code. Always "PASSED"; a file that cannot be opened or has no
// video gives no entries.
std::string dovi_rpu_sequence_report(const std::filesystem::path& path);

}  // namespace veltrane::media::boundary
