#pragma once
// The fingerprinter that production callers hand to the index functions: the
// file's SourceIdentity.

#include <filesystem>

#include "media/index/source_fingerprint.h"

namespace veltrane::media {

// Throws what SourceIdentity::from_file throws.
SourceFingerprint source_identity_fingerprint(const std::filesystem::path& source);

}  // namespace veltrane::media
