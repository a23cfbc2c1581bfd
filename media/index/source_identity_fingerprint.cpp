#include "media/index/source_identity_fingerprint.h"

#include "core/source_identity.h"

namespace veltrane::media {

// Reads the file's identity once and takes both the JSON and the UUID from it, so they agree.
SourceFingerprint source_identity_fingerprint(const std::filesystem::path& source) {
  const core::SourceIdentity identity = core::SourceIdentity::from_file(source);
  return {identity.to_json(), identity.source_uuid};
}

}  // namespace veltrane::media
