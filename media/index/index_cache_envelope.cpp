#include "media/index/index_cache_envelope.h"

#include <fstream>
#include <optional>
#include <iterator>

#include "media/index/fnv_hash.h"
#include "platform/files.h"
#include "platform/user_folders.h"

namespace veltrane::media {

namespace {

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
  return "CORRUPT";
}

// Position just after the first `"key":` (with `suffix` after the colon), or npos.
// Nesting and string boundaries are not considered: the first occurrence counts.
std::size_t after_pattern(std::string_view text, std::string_view key, std::string_view suffix) {
  std::string pattern;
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
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return text.substr(open, i - open + 1);
    }
  }
  return {};
}

std::string payload_hash(std::string_view identity, std::string_view payload) {
  std::string input;
  input.reserve(identity.size() + 1 + payload.size());
  input += identity;
  input += '|';
  input += payload;
  return hash_text(input);
}

std::string envelope_text(std::string_view schema, std::string_view identity, std::string_view payload,
                          std::string_view hash) {
  std::string out;
  out.reserve(schema.size() + identity.size() + payload.size() + hash.size() + 64);
  out += "{\"schema\":\"";
  out += schema;
  out += "\",\"source_identity\":";
  out += identity;
  out += ",\"index\":";
  out += payload;
  out += ",\"payload_hash\":\"";
  out += hash;
  out += "\"}";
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

std::string make_index_cache_envelope(std::string_view schema, std::string_view payload,
                                      const SourceFingerprint& identity) {
  return envelope_text(schema, identity.identity_json, payload, payload_hash(identity.identity_json, payload));
}

std::string make_index_cache_envelope(const std::filesystem::path& source, std::string_view schema,
                                      std::string_view payload, const SourceFingerprinter& fingerprint) {
  return make_index_cache_envelope(schema, payload, fingerprint(source));
}

bool write_index_cache_envelope_atomic(const std::filesystem::path& cache, std::string_view schema,
                                       std::string_view payload, const SourceFingerprint& identity) {
  std::string text = make_index_cache_envelope(schema, payload, identity);
  if (text.empty()) return false;
  text += '\n';
  return platform::write_file_atomic(cache, text);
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
  if (cache_text.find(schema_pattern) == std::string_view::npos) {
    return result(IndexCacheStatus::unsupported_schema, detail_unsupported);
  }

  const std::string_view identity = object_after(cache_text, "source_identity");
  const std::string_view payload = object_after(cache_text, "index");
  const std::string_view stored_hash = string_value(cache_text, "payload_hash");
  if (identity.empty() || payload.empty() || stored_hash.size() != 16) {
    return result(IndexCacheStatus::corrupt, detail_truncated);
  }
  if (payload_hash(identity, payload) != stored_hash) {
    return result(IndexCacheStatus::corrupt, detail_checksum);
  }

  std::string_view trimmed = cache_text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
  if (trimmed != envelope_text(expected_schema, identity, payload, stored_hash)) {
    return result(IndexCacheStatus::corrupt, detail_malformed);
  }
  return std::nullopt;
}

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
  if (auto failed = check_envelope(cache_text, expected_schema)) return std::move(*failed);
  std::string current_uuid;
  try {
    current_uuid = fingerprint(source).source_uuid;
  } catch (...) {
    return result(IndexCacheStatus::io_error, detail_fingerprint);
  }
  return compare_source(cache_text, current_uuid);
}

std::string index_payload_from_cache(std::string_view cache_text) {
  return std::string(object_after(cache_text, "index"));
}

std::string read_text(const std::filesystem::path& path) {
  try {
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
  if (!platform::ensure_private_folder(folder)) return std::nullopt;
  return folder;
}

}  // namespace veltrane::media
