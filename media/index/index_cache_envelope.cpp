/*
 * Builds, writes and checks the envelope around an index payload, both as a text in memory and as
 * a file handled in pieces. Writers and checkers take the format from envelope_head and
 * envelope_tail and the checksum from payload_hash_start and payload_hash_more, so a change to one
 * of these changes both sides at once. A write runs head, payload and tail through a work file,
 * hashing on the way, and publishes it last. A check locates the parts, recomputes the checksum,
 * demands the exact bytes a writer would have made, and compares the source's uuid at the end.
 */
#include "media/index/index_cache_envelope.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <iterator>

#include "media/index/fnv_hash.h"
#include "platform/files.h"
#include "platform/user_folders.h"

namespace veltrane::media::index {

namespace {

// to_json inserts these texts without escaping, so none may hold a quote, a backslash or a control
// character.
constexpr std::string_view detail_unsupported = "unexpected index cache schema";
constexpr std::string_view detail_truncated = "missing or truncated cache payload";
constexpr std::string_view detail_checksum = "cache payload checksum mismatch";
constexpr std::string_view detail_malformed = "cache envelope is malformed or has trailing data";
constexpr std::string_view detail_fingerprint = "source file could not be fingerprinted";
constexpr std::string_view detail_stale = "source fingerprint changed";
constexpr std::string_view detail_valid = "cache checksum and source fingerprint match";

std::string_view status_word(IndexCacheStatus status) {
  switch (status) {
    case IndexCacheStatus::valid: return "VALID";
    case IndexCacheStatus::stale_source: return "STALE_SOURCE";
    case IndexCacheStatus::corrupt: return "CORRUPT";
    case IndexCacheStatus::unsupported_schema: return "UNSUPPORTED_SCHEMA";
    case IndexCacheStatus::io_error: return "IO_ERROR";
  }
  // Reached only by a value outside the enum, such as one cast from an integer.
  return "CORRUPT";
}

// Position just after the first `"key":` (with `suffix` after the colon), or npos.
// Nesting and string boundaries are not considered: the first occurrence counts.
std::size_t after_pattern(std::string_view text, std::string_view key, std::string_view suffix) {
  std::string pattern;
  // The 3 counts two quotes and the colon: `index` without a suffix makes a pattern of 5 + 3 = 8
  // characters. The envelope has no space after a colon, so a spaced member is not found.
  pattern.reserve(key.size() + suffix.size() + 3);
  pattern += '"';
  pattern += key;
  pattern += "\":";
  pattern += suffix;
  const std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return std::string_view::npos;
  const std::size_t end = at + pattern.size();
  if (end >= text.size()) return std::string_view::npos;  // the pattern ends the text
  return end;
}

// The string value of the first `"key":"`, up to the next quote (escapes not decoded).
std::string_view string_value(std::string_view text, std::string_view key) {
  // The suffix is the opening quote, so `start` is the value's first character. An empty result
  // means a missing member, an unclosed value or an empty value alike.
  const std::size_t start = after_pattern(text, key, "\"");
  if (start == std::string_view::npos) return {};
  const std::size_t close = text.find('"', start);
  if (close == std::string_view::npos) return {};
  return text.substr(start, close - start);
}

// The first balanced object after the first `"key":`, braces inside strings ignored.
std::string_view object_after(std::string_view text, std::string_view key) {
  const std::size_t from = after_pattern(text, key, "");
  if (from == std::string_view::npos) return {};
  const std::size_t open = text.find('{', from);
  if (open == std::string_view::npos) return {};
  // The scan gives the count of bytes through the closing brace, so it serves as the length:
  // `{"a":1},...` gives 7. An object cut off before it closes gives npos and is reported as empty.
  const std::size_t end = ObjectScan{}.feed(text.substr(open));
  if (end == std::string_view::npos) return {};
  return text.substr(open, end);
}

// The checksum runs over the identity, a bar and the payload, taken in pieces.
std::uint64_t payload_hash_start(std::string_view identity) {
  const std::uint64_t state = fnv1a64(fnv1a64_basis, reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size());
  // The bar marks where the identity ends; without it, bytes moved from the identity to the
  // payload would leave the checksum unchanged.
  return fnv1a64(state, reinterpret_cast<const std::uint8_t*>("|"), 1);
}

// FNV-1a takes one byte at a time, so the result does not depend on where the payload is split.
// This lets a file written in pieces of one size be checked in pieces of another.
std::uint64_t payload_hash_more(std::uint64_t state, std::string_view piece) {
  return fnv1a64(state, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
}

std::string hash_digits(std::uint64_t state) {
  std::string out;
  append_hex16(out, state);
  return out;
}

std::string payload_hash(std::string_view identity, std::string_view payload) {
  return hash_digits(payload_hash_more(payload_hash_start(identity), payload));
}

// An envelope is head, payload and tail: the payload may be written or read in
// pieces between the two.
std::string envelope_head_start(std::string_view schema) {
  // Kept apart from envelope_head so that a file's schema can be compared before its identity is
  // known. The schema goes in unescaped.
  std::string out = "{\"schema\":\"";
  out += schema;
  out += "\",\"source_identity\":";
  return out;
}

std::string envelope_head(std::string_view schema, std::string_view identity) {
  std::string out = envelope_head_start(schema);
  out += identity;
  out += ",\"index\":";
  return out;
}

// With a 16-digit hash the tail is 17 + 16 + 2 = 35 characters. The file check relies on this
// fixed length to find the tail from the end.
std::string envelope_tail(std::string_view hash) {
  std::string out = ",\"payload_hash\":\"";
  out += hash;
  out += "\"}";
  return out;
}

std::string envelope_text(std::string_view schema, std::string_view identity, std::string_view payload,
                          std::string_view hash) {
  std::string out = envelope_head(schema, identity);
  out += payload;
  out += envelope_tail(hash);
  return out;
}

IndexCacheValidation result(IndexCacheStatus status, std::string_view detail) {
  return IndexCacheValidation{status, std::string(detail)};
}

}  // namespace

std::string IndexCacheValidation::to_json() const {
  std::string out = "{\"schema\":\"index-cache-validation-v1\",\"status\":\"";
  out += status_word(status);
  out += "\",\"detail\":\"";
  out += detail;
  out += "\"}";
  return out;
}

// The payload must be one JSON object: it is not checked here, but the validators look for a brace
// and refuse anything else.
std::string make_index_cache_envelope(std::string_view schema, std::string_view payload,
                                      const SourceFingerprint& identity) {
  return envelope_text(schema, identity.identity_json, payload, payload_hash(identity.identity_json, payload));
}

// The fingerprint is taken during this call, so the identity describes the source as it is now. A
// caller that took an identity before building the payload uses the form above.
std::string make_index_cache_envelope(const std::filesystem::path& source, std::string_view schema,
                                      std::string_view payload, const SourceFingerprinter& fingerprint) {
  return make_index_cache_envelope(schema, payload, fingerprint(source));
}

bool write_index_cache_envelope_atomic(const std::filesystem::path& cache, std::string_view schema,
                                       std::string_view payload, const SourceFingerprint& identity) {
  // The whole payload goes through as a single piece, so both forms share one writing path.
  return write_index_cache_envelope_atomic(cache, schema, [&](const TextSink& sink) { return sink(payload); }, identity);
}

bool write_index_cache_envelope_atomic(const std::filesystem::path& cache, std::string_view schema,
                                       const PayloadWriter& write_payload, const SourceFingerprint& identity) {
  // The work file stands beside the cache so that the final rename stays within one file system.
  auto work = platform::WorkFile::create(platform::unique_sibling(cache, "tmp"));
  if (!work || !work->write(envelope_head(schema, identity.identity_json))) return false;
  // The hash is complete only when the writer has returned, which is why the checksum stands after
  // the payload. The schema is not part of it; the comparison of the head covers that.
  std::uint64_t hash = payload_hash_start(identity.identity_json);
  // Each piece is hashed and written in the order it comes. The sink hands a failed write back to
  // the payload's writer, which must return false for the cache to stay unpublished.
  const bool written = write_payload([&](std::string_view piece) {
    hash = payload_hash_more(hash, piece);
    return work->write(piece);
  });
  // A work file that is never published is removed by its owner.
  return written && work->write(envelope_tail(hash_digits(hash)) + '\n') && work->publish(cache);
}

bool write_index_cache_envelope_atomic(const std::filesystem::path& source, const std::filesystem::path& cache,
                                       std::string_view schema, std::string_view payload,
                                       const SourceFingerprinter& fingerprint) {
  return write_index_cache_envelope_atomic(cache, schema, payload, fingerprint(source));
}

namespace {

// Every check before the source fingerprint; empty when they all pass.
std::optional<IndexCacheValidation> check_envelope(std::string_view cache_text, std::string_view expected_schema) {
  // The canonical-form check below settles where the schema stands.
  std::string schema_pattern = "\"schema\":\"";
  schema_pattern += expected_schema;
  schema_pattern += '"';
  // A cache of another schema is told apart here before its parts are judged. An empty text, as
  // read_text gives for a missing file, also ends here as UNSUPPORTED_SCHEMA.
  if (cache_text.find(schema_pattern) == std::string_view::npos) {
    return result(IndexCacheStatus::unsupported_schema, detail_unsupported);
  }

  const std::string_view identity = object_after(cache_text, "source_identity");
  const std::string_view payload = object_after(cache_text, "index");
  const std::string_view stored_hash = string_value(cache_text, "payload_hash");
  // A text cut off inside the payload leaves its object unclosed, so the payload comes back empty.
  if (identity.empty() || payload.empty() || stored_hash.size() != 16) {
    return result(IndexCacheStatus::corrupt, detail_truncated);
  }
  if (payload_hash(identity, payload) != stored_hash) {
    return result(IndexCacheStatus::corrupt, detail_checksum);
  }

  // The file writers add a line feed and make_index_cache_envelope does not; trimming lets both
  // pass.
  std::string_view trimmed = cache_text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
  // Compared in place: a copy of a large payload would double the memory a check takes.
  const std::string head = envelope_head(expected_schema, identity);
  const std::string tail = envelope_tail(stored_hash);
  // The size test comes first: it keeps the substr in range and, with the other three, proves that
  // the parts cover the text without gap or overlap. A head of 100, a payload of 40 and a tail of
  // 35 need exactly 175 characters, so an added member or trailing text fails even when the
  // checksum holds.
  if (trimmed.size() != head.size() + payload.size() + tail.size() || !trimmed.starts_with(head) ||
      !trimmed.ends_with(tail) || trimmed.substr(head.size(), payload.size()) != payload) {
    return result(IndexCacheStatus::corrupt, detail_malformed);
  }
  return std::nullopt;
}

// Only source_uuid decides; the other members of the identity are not compared. Call it after
// check_envelope has passed, so that the stored identity is known to be whole.
IndexCacheValidation compare_source(std::string_view cache_text, const std::string& current_uuid) {
  if (string_value(object_after(cache_text, "source_identity"), "source_uuid") != current_uuid) {
    return result(IndexCacheStatus::stale_source, detail_stale);
  }
  return result(IndexCacheStatus::valid, detail_valid);
}

}  // namespace

IndexCacheValidation validate_index_cache_envelope(std::string_view cache_text, std::string_view expected_schema,
                                                   const SourceFingerprint& identity) {
  if (auto failed = check_envelope(cache_text, expected_schema)) return std::move(*failed);
  return compare_source(cache_text, identity.source_uuid);
}

IndexCacheValidation validate_index_cache_envelope(const std::filesystem::path& source, std::string_view cache_text,
                                                   std::string_view expected_schema,
                                                   const SourceFingerprinter& fingerprint) {
  // The text is checked first, so the source is not fingerprinted for a cache that is refused
  // anyway.
  if (auto failed = check_envelope(cache_text, expected_schema)) return std::move(*failed);
  std::string current_uuid;
  // The caller may pass its own fingerprinter, so whatever it throws becomes IO_ERROR.
  try {
    current_uuid = fingerprint(source).source_uuid;
  } catch (...) {
    return result(IndexCacheStatus::io_error, detail_fingerprint);
  }
  return compare_source(cache_text, current_uuid);
}

namespace {

// This is also the limit for the head: check_index_cache_file needs the schema, the identity and
// the payload's first brace within these 65536 bytes.
constexpr std::size_t file_piece = 64 * 1024;

// `count` bytes at `offset`, or empty when the file holds fewer.
std::optional<std::string> read_exactly(const platform::ReadOnlyFile& file, std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  // A file that became shorter after its size was taken gives a short read, which must not pass as
  // zero bytes.
  const auto got = file.read_at(offset, bytes.data(), count);
  if (!got || *got != count) return std::nullopt;
  return bytes;
}

// The file's size without its trailing line ends, read backwards piece by piece.
std::optional<std::uint64_t> size_without_line_ends(const platform::ReadOnlyFile& file) {
  std::uint64_t end = file.size();
  while (end > 0) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end, file_piece));
    const auto piece = read_exactly(file, end - count, count);
    if (!piece) return std::nullopt;
    const std::size_t kept = piece->find_last_not_of("\r\n");
    // For 70000 bytes ending in one line feed, the last piece starts at 4464 and its last other
    // byte is at 65534, giving 4464 + 65534 + 1 = 69999. A piece of nothing but line ends moves
    // the search to the one before it.
    if (kept != std::string::npos) return end - count + kept + 1;
    end -= count;
  }
  return 0;
}

}  // namespace

std::optional<IndexCachePayloadPlace> check_index_cache_file(const platform::ReadOnlyFile& file,
                                                              std::string_view expected_schema,
                                                              const SourceFingerprint& identity) {
  // The head: the schema, the stored identity and the payload's brace, all
  // within the first piece (an identity is a few hundred bytes).
  const auto first = read_exactly(file, 0, static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), file_piece)));
  const std::string start = envelope_head_start(expected_schema);
  // The size test guards the index that follows it.
  if (!first || !first->starts_with(start) || first->size() <= start.size() || (*first)[start.size()] != '{')
    return std::nullopt;
  const std::size_t identity_size = ObjectScan{}.feed(std::string_view(*first).substr(start.size()));
  if (identity_size == std::string_view::npos) return std::nullopt;
  // A view into `first`, used down to the uuid comparison, so `first` must stay alive and
  // unchanged.
  const std::string_view stored_identity = std::string_view(*first).substr(start.size(), identity_size);
  // Rebuilt from the stored identity, its length is the payload's offset in the file.
  const std::string head = envelope_head(expected_schema, stored_identity);
  // A second "index" or "payload_hash" member before the real one would be
  // read first by the text's own check, which then fails: refused here too.
  if (!first->starts_with(head) || first->size() <= head.size() || (*first)[head.size()] != '{' ||
      stored_identity.find("\"index\":") != std::string_view::npos ||
      stored_identity.find("\"payload_hash\":\"") != std::string_view::npos)
    return std::nullopt;

  // The tail: the stored checksum, then only line ends.
  const std::size_t tail_size = envelope_tail(hash_digits(0)).size();
  const auto end = size_without_line_ends(file);
  // The sizes are unsigned, so this must hold before the subtractions below, which would otherwise
  // wrap around.
  if (!end || *end < head.size() + tail_size) return std::nullopt;
  const auto tail = read_exactly(file, *end - tail_size, tail_size);
  if (!tail) return std::nullopt;
  // The last 18 characters are the 16 digits and the closing quote and brace. Comparing the
  // rebuilt tail next checks everything around the digits.
  const std::string stored_hash = tail->substr(tail_size - 18, 16);
  if (*tail != envelope_tail(stored_hash)) return std::nullopt;

  // The payload: one object that closes at its last byte, hashed piece by piece.
  const IndexCachePayloadPlace place{head.size(), *end - tail_size - head.size()};
  // The hash, the scan and the search live across the loop because an object, a string or the
  // searched text can straddle two pieces.
  std::uint64_t hash = payload_hash_start(stored_identity);
  ObjectScan scan;
  // A member of this name inside the payload would be taken by string_value as the stored
  // checksum, so the file check refuses it too.
  PieceSearch second_hash("\"payload_hash\":\"");
  for (std::uint64_t done = 0; done < place.size;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(place.size - done, file_piece));
    const auto piece = read_exactly(file, place.offset + done, count);
    if (!piece) return std::nullopt;
    hash = payload_hash_more(hash, *piece);
    second_hash.feed(*piece);
    const std::size_t closed = scan.feed(*piece);
    done += count;
    // A payload of 100000 bytes comes as 65536 and 34464: the first piece must leave the object
    // open and the second must close it at exactly 34464. An earlier close means data after the
    // object.
    if (closed != std::string_view::npos && (done < place.size || closed != count)) return std::nullopt;
    if (done == place.size && closed == std::string_view::npos) return std::nullopt;
  }
  // The checksum can be compared only now that the last piece is hashed. The uuid follows, as in
  // compare_source, but here a stale and a damaged cache give the same empty result.
  if (second_hash.found() || hash_digits(hash) != stored_hash) return std::nullopt;
  if (string_value(stored_identity, "source_uuid") != identity.source_uuid) return std::nullopt;
  return place;
}

std::string index_payload_from_cache(std::string_view cache_text) {
  // Copied, so the result outlives the cache text. Nothing is verified here.
  return std::string(object_after(cache_text, "index"));
}

std::string read_text(const std::filesystem::path& path) {
  try {
    // Binary mode keeps line ends as stored, since the checksum runs over the exact bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return text;
  } catch (const std::exception&) {
    return {};  // a folder or a read error: read as no cache
  }
}

std::optional<std::filesystem::path> index_cache_folder() {
  const auto data = platform::data_folder();
  if (!data) return std::nullopt;
  auto folder = *data / "indexes";
  // The folder is ensured on each call, so one removed or changed while the process runs is
  // noticed at the next.
  if (!platform::ensure_private_folder(folder)) return std::nullopt;
  return folder;
}

}  // namespace veltrane::media::index
