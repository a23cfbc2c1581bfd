#pragma once
// FNV-1a 64 with the published offset basis, written as 16 lower-case
// hexadecimal digits: the checksum of index payloads and packet side data.

#include <string>
#include <string_view>

namespace veltrane::media {

std::string hash_text(std::string_view text);

}  // namespace veltrane::media
