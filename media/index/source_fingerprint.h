#pragma once
// The source fingerprint that index caches and index payloads store: the
// "source-identity-v1" text and its uuid. Callers pass a fingerprinter so tests
// can stand in for the file's identity; the engine uses the real one.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace veltrane::media::index {

struct SourceFingerprint {
  std::string identity_json;  // the whole "source-identity-v1" object text
  std::string source_uuid;    // equal texts mean the same version of the same file
  // The descriptor the real fingerprint read its blocks through, held while the
  // value lives so that the operation's later plain reads (MP4 tables) and its
  // re-check cost no further open of the source; empty for stand-in fingerprints.
  std::shared_ptr<const platform::ReadOnlyFile> file = nullptr;
  // The file's state taken through `file` before the blocks were read, which
  // the identity's size and time are: the baseline against which a later
  // check sees any change, also one made while the blocks were read. Empty
  // without `file`.
  std::optional<platform::OpenFileState> observed = std::nullopt;
};

// Fingerprints a source in its current state; throws when the file cannot be
// fingerprinted (missing, not a regular file, unreadable).
using SourceFingerprinter = std::function<SourceFingerprint(const std::filesystem::path&)>;

// The real fingerprint: core::SourceIdentity of the file. Taken again while an
// earlier fingerprint of the same name is alive, it reads through that one's
// descriptor when the name still names that file.
SourceFingerprint source_identity_fingerprint(const std::filesystem::path& source);

// The default argument of every index function that fingerprints a source.
const SourceFingerprinter& default_source_fingerprinter();

// True while the file the fingerprint holds still has the state it observed
// (nothing held to compare: true). An index built from a file that changed
// since is not of that identity.
bool source_still_as_observed(const SourceFingerprint& identity);

// For a file that grew from `before` to `now` while it was read, as a
// recording still being written does: the sentence saying so, with both sizes,
// and that it can be cut once it is finished. Empty for any other change.
std::string source_growth_sentence(const std::optional<platform::OpenFileState>& before,
                                   const std::optional<platform::OpenFileState>& now);

// The error report, under `schema`, of an index or navigation build whose
// source changed since `identity` observed it: "source changed during
// indexing", with the growth sentence as its "detail" where the file grew.
std::string source_changed_index_report(std::string_view schema, const SourceFingerprint& identity);

// The fingerprint, or empty when the source cannot be fingerprinted.
std::optional<SourceFingerprint> try_fingerprint(const SourceFingerprinter& fingerprint,
                                                 const std::filesystem::path& source);

}  // namespace veltrane::media::index
