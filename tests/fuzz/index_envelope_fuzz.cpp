// The index cache envelope validator on arbitrary cache texts. A text it accepts
// is exactly the envelope the writer makes for that payload (plus line ends), and
// any payload the writer wraps validates and comes back whole.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "media/index/index_cache_envelope.h"
#include "tests/fuzz/fuzz_check.h"

using namespace veltrane::media;

namespace {

constexpr std::string_view schema = "video-frame-index-cache-v2";

// A fixed fingerprint: the validator's parsing is under test, not the file system.
index::SourceFingerprint fixed_fingerprint(const std::filesystem::path&) {
  return {R"({"schema":"source-identity-v1","source_uuid":"source-0123456789abcdef"})", "source-0123456789abcdef"};
}

std::string_view without_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path source = "/nonexistent/source.mkv";
  const index::SourceFingerprinter fingerprint = fixed_fingerprint;

  const index::IndexCacheValidation result = index::validate_index_cache_envelope(source, text, schema, fingerprint);
  if (result.status == index::IndexCacheStatus::valid) {
    const std::string payload = index::index_payload_from_cache(text);
    FUZZ_CHECK(!payload.empty());
    FUZZ_CHECK(payload.size() < text.size());
    // The stored identity may differ from today's fingerprint text (only its uuid
    // must match), so the envelope is rebuilt with the identity it stores.
    const std::string_view body = without_line_ends(text);
    const std::string prefix = "{\"schema\":\"" + std::string(schema) + "\",\"source_identity\":";
    const std::size_t index_at = body.rfind(",\"index\":" + payload + ",\"payload_hash\":\"");
    FUZZ_CHECK(body.substr(0, prefix.size()) == prefix && index_at != std::string_view::npos && index_at > prefix.size());
    const std::string stored_identity(body.substr(prefix.size(), index_at - prefix.size()));
    const index::SourceFingerprinter stored = [&](const std::filesystem::path&) {
      return index::SourceFingerprint{stored_identity, fixed_fingerprint(source).source_uuid};
    };
    FUZZ_CHECK(index::make_index_cache_envelope(source, schema, payload, stored) == body);
  } else {
    FUZZ_CHECK(!result.detail.empty());
  }

  const std::string payload = "{\"d\":" + veltrane::core::json_quote(text) + "}";
  const std::string envelope = index::make_index_cache_envelope(source, schema, payload, fingerprint);
  FUZZ_CHECK(index::validate_index_cache_envelope(source, envelope, schema, fingerprint).status ==
             index::IndexCacheStatus::valid);
  FUZZ_CHECK(index::index_payload_from_cache(envelope) == payload);
  FUZZ_CHECK(index::validate_index_cache_envelope(source, envelope, "video-frame-pts-cache-v2", fingerprint).status !=
             index::IndexCacheStatus::valid);
  return 0;
}
