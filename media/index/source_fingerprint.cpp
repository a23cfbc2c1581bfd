#include "media/index/source_fingerprint.h"

#include <exception>

#include "core/source_identity.h"

namespace veltrane::media {

SourceFingerprint source_identity_fingerprint(const std::filesystem::path& source) {
  const auto identity = core::SourceIdentity::from_file(source);
  return {identity.to_json(), identity.source_uuid};
}

const SourceFingerprinter& default_source_fingerprinter() {
  static const SourceFingerprinter fingerprinter = source_identity_fingerprint;
  return fingerprinter;
}

std::optional<SourceFingerprint> try_fingerprint(const SourceFingerprinter& fingerprint,
                                                 const std::filesystem::path& source) {
  try {
    return fingerprint(source);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace veltrane::media
