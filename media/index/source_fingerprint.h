#pragma once
// The source fingerprint that index caches and index payloads store. The
// fingerprint itself (identity text and uuid) comes from the caller, so the
// index code depends only on these two texts.

#include <filesystem>
#include <functional>
#include <string>

namespace veltrane::media {

struct SourceFingerprint {
  std::string identity_json;  // the whole "source-identity-v1" object text
  std::string source_uuid;    // equal texts mean the same version of the same file
};

// Fingerprints a source in its current state; throws when the file cannot be
// fingerprinted (missing, not a regular file, unreadable).
using SourceFingerprinter = std::function<SourceFingerprint(const std::filesystem::path&)>;

}  // namespace veltrane::media
