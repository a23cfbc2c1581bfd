#pragma once
// The index caches: for each kind its file name, envelope schema, payload schema
// and revision in one table, and the one way to find, load and store a cache
// file. A loaded payload is current: its envelope is valid for the source's
// fingerprint and its own members pass the checks of its kind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "media/index/index_cache_envelope.h"
#include "media/index/source_fingerprint.h"

namespace veltrane::media::index {

enum class IndexCacheKind : std::int32_t {
  decoded_frame_index = 0,  // "<uuid>-video-<ordinal>.json"
  frame_pts_index = 1,      // "<uuid>-video-<ordinal>-pts-v2.json"
  navigation_software = 2,  // "<uuid>-video-<ordinal>-navigation-software-v1.json"
  navigation_auto = 3,      // "<uuid>-video-<ordinal>-navigation-auto-v1.json"
  hevc_access_units = 4,    // a raw HEVC stream's access units, at a path its caller names
};

struct IndexCacheKindInfo {
  // After "<uuid>-video-<ordinal>" in the index cache folder; empty for a kind
  // whose file its caller names.
  std::string_view file_suffix;
  std::string_view envelope_schema;
  std::string_view payload_schema;
  std::string_view revision_key;            // empty: the payload's schema alone decides
  std::span<const std::int64_t> revisions;  // accepted values of the revision member
  bool packet_proof = false;                // "av1_packet_proof" must be usable in this process
  bool refuse_errors = false;               // a payload with an "error" member is never current
  // The member at which the checks have read all they need (the payload's own
  // lists follow it); empty: the checks read the whole payload.
  std::string_view header_end;
};

const IndexCacheKindInfo& index_cache_kind(IndexCacheKind kind);

// A kind whose file its caller names (an empty file_suffix) joins the table
// with its schemas and uses load_index_cache and store_index_cache with that path.

// The default file of a kind for one source version and video stream; empty
// when caching is off or the kind has no default file.
std::optional<std::filesystem::path> index_cache_path(IndexCacheKind kind, std::string_view source_uuid,
                                                      std::uint64_t ordinal);

// Whether a payload's members pass the checks of its kind: schema, revision,
// and where the kind asks for them the packet proof and the absence of an
// error. Members are read as members, never found as bytes elsewhere.
bool index_cache_payload_current(IndexCacheKind kind, std::string_view payload);

// The current payload of the cache file, or an empty text (missing, unreadable,
// stale, corrupt, of another schema or revision). Never throws for a bad file.
std::string load_index_cache(IndexCacheKind kind, const std::filesystem::path& file,
                             const SourceFingerprint& identity);

enum class IndexCacheStream : std::int32_t {
  absent = 0,       // no current payload; nothing was written
  written = 1,      // the whole payload went to the sink
  interrupted = 2,  // a read or the sink failed after the first piece
};

// The current payload of the cache file, written to `sink` in pieces straight
// from the file, so a long source's index is never held whole. The checks are
// those of load_index_cache.
IndexCacheStream stream_index_cache(IndexCacheKind kind, const std::filesystem::path& file,
                                    const SourceFingerprint& identity, const TextSink& sink);

// Replaces the cache file atomically; false when it could not be written (the
// old file then stays intact). The folder must exist.
bool store_index_cache(IndexCacheKind kind, const std::filesystem::path& file, const SourceFingerprint& identity,
                       std::string_view payload);
// The same with a payload written in pieces as it is made.
bool store_index_cache(IndexCacheKind kind, const std::filesystem::path& file, const SourceFingerprint& identity,
                       const PayloadWriter& write_payload);

}  // namespace veltrane::media::index
