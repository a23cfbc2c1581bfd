#include "media/index/index_cache.h"

#include <algorithm>

#include "core/json_reader.h"
#include "core/json_text.h"
#include "platform/files.h"
#include "media/index/frame_pts_range.h"
#include "media/index/index_cache_envelope.h"

namespace veltrane::media::index {
namespace {

constexpr std::int64_t decoded_revisions[] = {5};
constexpr std::int64_t pts_revisions[] = {6};
constexpr std::int64_t navigation_revisions[] = {5, 6};

constexpr IndexCacheKindInfo kinds[] = {
    {".json", "video-frame-index-cache-v2", "video-frame-index-v2", "indexer_revision", decoded_revisions, false,
     false, "source_uuid"},
    {"-pts-v2.json", "video-frame-pts-cache-v2", "video-frame-pts-index-v2", "indexer_revision", pts_revisions, true,
     false, "index_method"},
    {"-navigation-software-v1.json", "video-navigation-cache-v1", "worker-navigation-v1", "navigation_revision",
     navigation_revisions, true, true, ""},
    {"-navigation-auto-v1.json", "video-navigation-cache-v1", "worker-navigation-v1", "navigation_revision",
     navigation_revisions, true, true, ""},
    {"", "index-cache-v3", "hevc-access-unit-index-v2", "", {}, false, false, "input_bytes"},
};

// The largest cache file worth reading for a source: a frame record takes a
// few hundred bytes and the smallest coded picture hardly fewer, so 256 bytes
// per source byte bounds every honest cache while a link to /dev/zero or a
// planted giant is never read whole.
std::uint64_t cache_size_limit(const SourceFingerprint& identity) {
  constexpr std::uint64_t base = 1u << 20;
  const auto field = core::json_field(identity.identity_json, "byte_length");
  const auto length = field ? core::parse_unsigned<std::uint64_t>(*field) : std::nullopt;
  if (!length || *length > (std::uint64_t{1} << 48)) return base;
  return base + *length * 256;
}

}  // namespace

const IndexCacheKindInfo& index_cache_kind(IndexCacheKind kind) { return kinds[static_cast<std::size_t>(kind)]; }

std::optional<std::filesystem::path> index_cache_path(IndexCacheKind kind, std::string_view source_uuid,
                                                      std::uint64_t ordinal) {
  const IndexCacheKindInfo& info = index_cache_kind(kind);
  if (info.file_suffix.empty()) return std::nullopt;
  const auto folder = index_cache_folder();
  if (!folder) return std::nullopt;
  std::string name(source_uuid);
  name += "-video-";
  name += std::to_string(ordinal);
  name += info.file_suffix;
  return *folder / name;
}

bool index_cache_payload_current(IndexCacheKind kind, std::string_view payload) {
  const IndexCacheKindInfo& info = index_cache_kind(kind);
  // The members are read in order, up to the end of the header where the kind has one.
  std::optional<std::string> schema;
  std::optional<std::int64_t> revision;
  std::optional<std::int64_t> proof;
  bool error = false;
  bool repeated = false;
  core::JsonReader reader(payload);
  if (!reader.consume('{')) return false;
  bool read = reader.peek('}');
  while (!read) {
    const auto name = reader.key();
    if (!name) return false;
    if (!info.header_end.empty() && *name == info.header_end) break;
    bool ok = true;
    if (*name == "schema") {
      repeated |= schema.has_value();
      schema = reader.string();
      ok = schema.has_value();
    } else if (!info.revision_key.empty() && *name == info.revision_key) {
      repeated |= revision.has_value();
      revision = reader.integer();
      ok = revision.has_value();
    } else if (*name == "av1_packet_proof") {
      repeated |= proof.has_value();
      proof = reader.integer();
      ok = proof.has_value();
    } else {
      error |= *name == "error";
      ok = reader.skip_value();
    }
    if (!ok || repeated) return false;
    if (reader.consume(',')) continue;
    if (!reader.consume('}') || !reader.finished()) return false;
    read = true;
  }
  if (!schema || *schema != info.payload_schema) return false;
  if (!info.revision_key.empty()) {
    bool known_revision = false;
    for (const std::int64_t accepted : info.revisions) known_revision |= revision == accepted;
    if (!known_revision) return false;
  }
  if (info.refuse_errors && error) return false;
  if (info.packet_proof && !packet_proof_usable(proof)) return false;
  return true;
}

namespace {

// A cache file of this user's (a regular file, not a link) whose envelope holds
// for `identity`, with its payload's place; the payload's own members are not
// checked yet.
struct CheckedCache {
  platform::ReadOnlyFile file;
  IndexCachePayloadPlace payload;
};

std::optional<CheckedCache> open_checked_cache(IndexCacheKind kind, const std::filesystem::path& path,
                                               const SourceFingerprint& identity) {
  auto file = platform::ReadOnlyFile::open_own(path);
  if (!file || file->size() == 0 || file->size() > cache_size_limit(identity)) return std::nullopt;
  const auto payload = check_index_cache_file(*file, index_cache_kind(kind).envelope_schema, identity);
  if (!payload) return std::nullopt;
  return CheckedCache{std::move(*file), *payload};
}

// `count` bytes of the payload from `offset` on, or empty on a short read.
std::optional<std::string> read_payload(const CheckedCache& cache, std::uint64_t offset, std::uint64_t count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  const auto got = cache.file.read_at(cache.payload.offset + offset, bytes.data(), bytes.size());
  if (!got || *got != bytes.size()) return std::nullopt;
  return bytes;
}

}  // namespace

std::string load_index_cache(IndexCacheKind kind, const std::filesystem::path& file,
                             const SourceFingerprint& identity) {
  const auto cache = open_checked_cache(kind, file, identity);
  if (!cache) return {};
  auto payload = read_payload(*cache, 0, cache->payload.size);
  if (!payload || !index_cache_payload_current(kind, *payload)) return {};
  return std::move(*payload);
}

IndexCacheStream stream_index_cache(IndexCacheKind kind, const std::filesystem::path& file,
                                    const SourceFingerprint& identity, const TextSink& sink) {
  const IndexCacheKindInfo& info = index_cache_kind(kind);
  // Without a header end the checks read the whole payload: such kinds are small.
  if (info.header_end.empty()) {
    const std::string payload = load_index_cache(kind, file, identity);
    if (payload.empty()) return IndexCacheStream::absent;
    return sink(payload) ? IndexCacheStream::written : IndexCacheStream::interrupted;
  }
  const auto cache = open_checked_cache(kind, file, identity);
  if (!cache) return IndexCacheStream::absent;
  constexpr std::uint64_t piece = 256 * 1024;
  std::uint64_t done = 0;
  while (done < cache->payload.size) {
    const auto bytes = read_payload(*cache, done, std::min(piece, cache->payload.size - done));
    // The header members stand in the first piece; a header that does not is not ours.
    if (done == 0 && (!bytes || !index_cache_payload_current(kind, *bytes))) return IndexCacheStream::absent;
    if (!bytes || !sink(*bytes)) return IndexCacheStream::interrupted;
    done += bytes->size();
  }
  return IndexCacheStream::written;
}

// A cache is keyed by the identity taken before the build's first read: a file
// cut short, grown or rewritten since gave a payload that is not of that identity.
bool store_index_cache(IndexCacheKind kind, const std::filesystem::path& file, const SourceFingerprint& identity,
                       std::string_view payload) {
  if (!source_still_as_observed(identity)) return false;
  return write_index_cache_envelope_atomic(file, index_cache_kind(kind).envelope_schema, payload, identity);
}

bool store_index_cache(IndexCacheKind kind, const std::filesystem::path& file, const SourceFingerprint& identity,
                       const PayloadWriter& write_payload) {
  if (!source_still_as_observed(identity)) return false;
  return write_index_cache_envelope_atomic(file, index_cache_kind(kind).envelope_schema, write_payload, identity);
}

}  // namespace veltrane::media::index
