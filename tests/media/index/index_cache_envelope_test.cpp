/*
 * Checks how an index payload is wrapped with a schema, a source identity and a checksum, and how
 * the wrapped text is read back. The fixture supplies a small source file and a cache path beside
 * it; its tests write a cache, alter the text or the source, and validate against a fingerprint
 * taken at that moment. Each outcome is compared by status and by exact detail text. Tests without
 * the fixture pin the hashes, the payload scan, the status words and the cache folder.
 */
#include "media/index/index_cache_envelope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/index/fnv_hash.h"
#include "tests/media/index/index_clips.h"

namespace veltrane::media {
namespace {

namespace fs = std::filesystem;
using veltrane::test::ScratchFolder;



constexpr std::string_view schema = "video-frame-index-cache-v2";
// The string value of "a" holds braces and an escaped quote. A scan that ended the string at that
// escaped quote would take the real braces after it for text and lose the payload's end.
constexpr std::string_view payload = R"({"schema":"video-frame-index-v2","frames":[{"a":"}{\"x"},{"b":2}]})";

class IndexCacheEnvelope : public ::testing::Test {
 protected:
  // The source has to exist before a cache is written, because writing fingerprints it. The cache
  // path is only chosen here; no cache file exists until a test writes one.
  void SetUp() override {
    source_ = folder_ / "clip.mkv";
    write(source_, "source bytes");
    cache_ = folder_ / "clip-video-0.json";
  }

  static void write(const fs::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the caller fingerprints or reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // EXPECT is used instead of ASSERT because a gtest ASSERT returns without a value and so does
  // not compile in a function that returns a string.
  std::string written_cache() {
    EXPECT_TRUE(
        index::write_index_cache_envelope_atomic(source_, cache_, schema, payload, index::source_identity_fingerprint));
    return index::read_text(cache_);
  }
  // Fingerprints source_ again on each call, so a test that changes the source after writing sees
  // the change here.
  index::IndexCacheValidation validate(std::string_view text) {
    return index::validate_index_cache_envelope(source_, text, schema, index::source_identity_fingerprint);
  }

  // Must stay declared before folder_: members are initialized in declaration order, and folder_
  // takes its path from this one.
  const ScratchFolder scratch_;
  const fs::path folder_ = scratch_.path();
  fs::path source_, cache_;
};

void expect_result(const index::IndexCacheValidation& got, index::IndexCacheStatus status, std::string_view detail) {
  EXPECT_EQ(got.status, status) << got.to_json();
  EXPECT_EQ(got.detail, detail);
}

// Envelopes store this hash as sixteen lower-case hex digits, so a changed algorithm or spelling
// would make caches already on disk fail their checksum.
TEST(HashText, PublishedFnv1a64Vectors) {
  EXPECT_EQ(index::hash_text(""), "cbf29ce484222325");
  EXPECT_EQ(index::hash_text("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(index::hash_text("foobar"), "85944171f73967e8");
}

// The wide digest of packet payloads tells every one-byte change apart, in
// every word lane, the tail and the size, and sizes around its 32-byte steps.
TEST(HashText, WideDigestSeesEveryChangedByte) {
  // Against 32-byte steps these sizes give nothing at all, a tail only (7), one full step (32), a
  // step and one byte (33), and three steps with a tail of four (100).
  for (const std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{32}, std::size_t{33}, std::size_t{100}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    // The cast keeps the low eight bits: i = 6 gives 233, i = 7 gives 270, stored as 14. As 37 is
    // odd, no value repeats within 100 bytes, so lanes never hold equal data.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::uint64_t digest = index::wide_digest64(bytes.data(), bytes.size());
    EXPECT_EQ(index::wide_digest64(bytes.data(), bytes.size()), digest);
    for (std::size_t i = 0; i < size; ++i) {
      // Flips the lowest and then the highest bit of the byte. The same XOR afterwards restores
      // it, so each comparison differs from the original by one bit only.
      for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
        bytes[i] ^= flip;
        EXPECT_NE(index::wide_digest64(bytes.data(), bytes.size()), digest) << i;
        bytes[i] ^= flip;
      }
    }
    // An added zero byte could pass for padding of the tail, so the digest has to depend on the
    // size as well.
    bytes.push_back(0);
    EXPECT_NE(index::wide_digest64(bytes.data(), bytes.size()), digest);
  }
}

TEST_F(IndexCacheEnvelope, WrittenFileIsOneCanonicalLineAndValidates) {
  const std::string text = written_cache();
  // Taken after the write, yet equal to the identity inside the file, because the source did not
  // change in between.
  const index::SourceFingerprint identity = index::source_identity_fingerprint(source_);
  const std::string expected =
      "{\"schema\":\"video-frame-index-cache-v2\",\"source_identity\":" + identity.identity_json +
      ",\"index\":" + std::string(payload) + ",\"payload_hash\":\"" +
      index::hash_text(identity.identity_json + "|" + std::string(payload)) + "\"}";
  // The file ends in one line feed that make_index_cache_envelope does not add, so the two
  // comparisons differ by that byte.
  EXPECT_EQ(text, expected + "\n");
  EXPECT_EQ(index::make_index_cache_envelope(source_, schema, payload, index::source_identity_fingerprint), expected);
  expect_result(validate(text), index::IndexCacheStatus::valid, "cache checksum and source fingerprint match");
  EXPECT_EQ(index::index_payload_from_cache(text), payload);
  // Only the cache itself is left in the folder: the work sibling was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
}

TEST_F(IndexCacheEnvelope, EveryDamageGetsItsDetail) {
  const std::string good = written_cache();
  // Drops the final line feed, so the cases below can add their own endings to the bare envelope.
  const std::string line = good.substr(0, good.size() - 1);
  // Each offset is the match plus the length of the searched text (9, 16 and 18), so it points at
  // the first byte of the value: the payload's opening brace, the first hash digit, the identity's
  // opening brace.
  const std::size_t index_at = line.find(",\"index\":") + 9;
  const std::size_t hash_at = line.find("\"payload_hash\":\"") + 16;
  const std::size_t identity_at = line.find("\"source_identity\":") + 18;
  auto with = [&](std::size_t at, std::string_view insert) {
    std::string copy = line;
    copy.insert(at, insert);
    return copy;
  };
  // Writes 'x', or 'y' where an 'x' already stands, so the byte is sure to differ while the length
  // stays the same.
  auto changed = [&](std::size_t at) {
    std::string copy = line;
    copy[at] = copy[at] == 'x' ? 'y' : 'x';
    return copy;
  };
  std::string upper = line;
  // Digits pass through toupper unchanged; only the letters a to f differ. The stored hash is
  // compared by its exact text, not as a number.
  for (std::size_t i = hash_at; i < hash_at + 16; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string other_schema = line;
  // 26 is the length of the schema name being replaced. The new name is two bytes shorter, and the
  // rest of the envelope is untouched.
  other_schema.replace(other_schema.find("video-frame-index-cache-v2"), 26, "video-frame-pts-cache-v2");

  struct Case {
    const char* name;
    std::string text;
    index::IndexCacheStatus status;
    std::string_view detail;
  };
  // Line feeds and carriage returns may follow the envelope in any number, but no other byte may.
  // Cuts and a changed payload_hash key count as a missing payload, changed bytes under the hash
  // as a checksum mismatch, and extra bytes around an intact payload and hash as a malformed
  // envelope. For example, index_at + 12 turns the "video" of the payload's schema into "vxdeo":
  // the braces still balance, so only the checksum can notice.
  const Case cases[] = {
      {"no line feed", line, index::IndexCacheStatus::valid, "cache checksum and source fingerprint match"},
      {"carriage return and line feed", line + "\r\n", index::IndexCacheStatus::valid,
       "cache checksum and source fingerprint match"},
      {"several line ends", line + "\n\r\n\n", index::IndexCacheStatus::valid,
       "cache checksum and source fingerprint match"},
      {"empty text", "", index::IndexCacheStatus::unsupported_schema, "unexpected index cache schema"},
      {"another schema", other_schema, index::IndexCacheStatus::unsupported_schema, "unexpected index cache schema"},
      {"space after schema key", with(line.find(':') + 1, " "), index::IndexCacheStatus::unsupported_schema,
       "unexpected index cache schema"},
      {"cut inside the index", line.substr(0, index_at + 30), index::IndexCacheStatus::corrupt,
       "missing or truncated cache payload"},
      {"cut inside the hash", line.substr(0, hash_at + 10), index::IndexCacheStatus::corrupt,
       "missing or truncated cache payload"},
      {"hash without closing quote", line.substr(0, hash_at + 16), index::IndexCacheStatus::corrupt,
       "missing or truncated cache payload"},
      {"space after payload_hash key", with(hash_at - 1, " "), index::IndexCacheStatus::corrupt,
       "missing or truncated cache payload"},
      {"one payload byte changed", changed(index_at + 12), index::IndexCacheStatus::corrupt,
       "cache payload checksum mismatch"},
      {"one fingerprint byte changed", changed(identity_at + 12), index::IndexCacheStatus::corrupt,
       "cache payload checksum mismatch"},
      {"upper-case hash", upper, index::IndexCacheStatus::corrupt, "cache payload checksum mismatch"},
      {"trailing space", line + " ", index::IndexCacheStatus::corrupt,
       "cache envelope is malformed or has trailing data"},
      {"trailing data after line feed", line + "\nx", index::IndexCacheStatus::corrupt,
       "cache envelope is malformed or has trailing data"},
      {"second envelope", line + "\n" + line + "\n", index::IndexCacheStatus::corrupt,
       "cache envelope is malformed or has trailing data"},
      {"space before the payload", with(index_at, " "), index::IndexCacheStatus::corrupt,
       "cache envelope is malformed or has trailing data"},
      {"space before the envelope", " " + line, index::IndexCacheStatus::corrupt,
       "cache envelope is malformed or has trailing data"},
      {"byte-order mark", "\xEF\xBB\xBF" + line, index::IndexCacheStatus::corrupt,
       "cache envelope is malformed or has trailing data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(validate(c.text), c.status, c.detail);
  }
}

// Found by fuzzing: only the stored identity's uuid has to match today's
// fingerprint, so an envelope whose identity text differs otherwise (here a
// byte that is not UTF-8, and line ends after it) still validates and gives
// its payload.
TEST(IndexCacheEnvelopeText, StoredIdentityNeedsOnlyTheSameUuid) {
  const std::string identity =
      "{\"schema\":\"source\xADidentity-v1\",\"source_uuid\":\"source-0123456789abcdef\"}";
  const std::string payload_text = "{}";
  // The hash covers this odd identity, so the checksum holds and the outcome depends on the
  // identity comparison alone.
  const std::string text = "{\"schema\":\"video-frame-index-cache-v2\",\"source_identity\":" + identity +
                           ",\"index\":" + payload_text + ",\"payload_hash\":\"" +
                           index::hash_text(identity + "|" + payload_text) + "\"}\r\n\n\n";
  // Ignores the path it is given, which lets the test name a source that does not exist.
  const index::SourceFingerprinter today = [](const fs::path&) {
    return index::SourceFingerprint{R"({"schema":"source-identity-v1","source_uuid":"source-0123456789abcdef"})",
                                    "source-0123456789abcdef"};
  };
  expect_result(index::validate_index_cache_envelope("/nonexistent/source.mkv", text, schema, today),
                index::IndexCacheStatus::valid, "cache checksum and source fingerprint match");
  EXPECT_EQ(index::index_payload_from_cache(text), payload_text);
}

TEST_F(IndexCacheEnvelope, ChangedOrMissingSourceIsNeverValid) {
  struct Case {
    const char* name;
    // The lambdas run later, inside the loop, and work on the fixture's own source_ and folder_.
    // They return a path because the renamed file has to be checked under its new name.
    std::function<fs::path()> change;  // returns the path to validate against
    index::IndexCacheStatus status;
    std::string_view detail;
  };
  const Case cases[] = {
      {"rewritten",
       [&] {
         write(source_, "source bytes, longer");
         return source_;
       },
       index::IndexCacheStatus::stale_source, "source fingerprint changed"},
      {"touched",
       [&] {
         // The bytes stay the same and only the modification time moves, which is enough to make
         // the cache stale.
         fs::last_write_time(source_, fs::last_write_time(source_) + std::chrono::seconds(5));
         return source_;
       },
       index::IndexCacheStatus::stale_source, "source fingerprint changed"},
      {"moved",
       [&] {
         // A renamed source is stale too, although its content is unchanged.
         fs::rename(source_, folder_ / "moved.mkv");
         return folder_ / "moved.mkv";
       },
       index::IndexCacheStatus::stale_source, "source fingerprint changed"},
      {"deleted",
       [&] {
         // While validating, a source that cannot be fingerprinted becomes a status. While
         // writing, the same failure reaches the caller as an exception, as a later test checks.
         fs::remove(source_);
         return source_;
       },
       index::IndexCacheStatus::io_error, "source file could not be fingerprinted"},
      {"a folder",
       [&] {
         fs::remove(source_);
         fs::create_directory(source_);
         return source_;
       },
       index::IndexCacheStatus::io_error, "source file could not be fingerprinted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case, which may have left a moved file, no file or a folder; remove_all
    // copes with all three.
    fs::remove_all(source_);
    fs::remove_all(folder_ / "moved.mkv");
    write(source_, "source bytes");
    const std::string fresh = written_cache();
    // Shows that the cache was valid just before the change, so the status below comes from the
    // change itself.
    ASSERT_EQ(validate(fresh).status, index::IndexCacheStatus::valid);
    const fs::path checked = c.change();
    expect_result(index::validate_index_cache_envelope(checked, fresh, schema, index::source_identity_fingerprint),
                  c.status, c.detail);
  }
}

// read_text reports an absent file and a folder alike as empty text, and validation then answers
// with a schema status, not an I/O one.
TEST_F(IndexCacheEnvelope, UnreadableCacheReadsEmptyAndIsUnsupported) {
  EXPECT_EQ(index::read_text(folder_ / "absent.json"), "");
  EXPECT_EQ(index::read_text(folder_), "");
  expect_result(validate(index::read_text(folder_ / "absent.json")), index::IndexCacheStatus::unsupported_schema,
                "unexpected index cache schema");
}

// The member's value has the form of a real checksum, sixteen hex digits, so it can be mistaken
// for the envelope's own. Writing such a payload succeeds; the refusal comes on reading, and the
// test leaves open which status it gets.
TEST_F(IndexCacheEnvelope, PayloadHoldingPayloadHashKeyNeverValidates) {
  const std::string odd = R"({"payload_hash":"0123456789abcdef","n":1})";
  ASSERT_TRUE(
      index::write_index_cache_envelope_atomic(source_, cache_, schema, odd, index::source_identity_fingerprint));
  EXPECT_NE(validate(index::read_text(cache_)).status, index::IndexCacheStatus::valid);
}

TEST_F(IndexCacheEnvelope, FailedWriteKeepsTheOldCacheAndLeavesNoWorkFile) {
  const std::string old = written_cache();
  // A missing folder: nothing is created.
  EXPECT_FALSE(index::write_index_cache_envelope_atomic(source_, folder_ / "absent" / "c.json", schema, payload,
                                                        index::source_identity_fingerprint));
  EXPECT_FALSE(fs::exists(folder_ / "absent"));
  // A target that cannot be replaced (a non-empty folder): the rename fails.
  const fs::path blocked = folder_ / "blocked.json";
  fs::create_directories(blocked / "inner");
  EXPECT_FALSE(
      index::write_index_cache_envelope_atomic(source_, blocked, schema, payload, index::source_identity_fingerprint));
  // The three entries are the source, the old cache and the blocked folder. A leftover work file
  // would make four.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 3);
  // A fingerprint failure is the caller's exception; the old cache is untouched.
  EXPECT_THROW(index::write_index_cache_envelope_atomic(folder_ / "gone.mkv", cache_, schema, "{}",
                                                        index::source_identity_fingerprint),
               std::runtime_error);
  EXPECT_EQ(index::read_text(cache_), old);
}

TEST(IndexPayloadFromCache, BalancedScanRules) {
  struct Case {
    std::string_view text;
    std::string_view payload;
  };
  // The scan takes the first balanced object after the index key, not strictly the key's value:
  // with null there, it returns the next member's {"a":1}. Braces inside strings do not count and
  // an escaped quote does not end a string. A missing key, an unclosed object, or text that stops
  // right after a backslash gives an empty result.
  const Case cases[] = {
      {R"({"index":{"a":{"b":1}},"payload_hash":"x"})", R"({"a":{"b":1}})"},
      {R"({"index":null,"next":{"a":1}})", R"({"a":1})"},
      {R"({"index":{"s":"}}\"{"},"z":1})", R"({"s":"}}\"{"})"},
      {R"({"index":{"a":1)", ""},
      {R"({"index":{"s":"\)", ""},
      {R"({"other":{"a":1}})", ""},
      {R"({"index":)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(index::index_payload_from_cache(c.text), c.payload);
  }
}

TEST(IndexCacheValidationText, WordsAndDetail) {
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ(
      (index::IndexCacheValidation{index::IndexCacheStatus::stale_source, "source fingerprint changed"}.to_json()),
      R"({"schema":"index-cache-validation-v1","status":"STALE_SOURCE","detail":"source fingerprint changed"})");
  EXPECT_EQ((index::IndexCacheValidation{index::IndexCacheStatus::io_error, "d"}.to_json()),
            R"({"schema":"index-cache-validation-v1","status":"IO_ERROR","detail":"d"})");
}

TEST(IndexCacheFolder, PrivateFolderUnderLocalAppData) {
  const ScratchFolder appdata;
  const fs::path base = appdata.path();
  ::setenv("LOCALAPPDATA", base.c_str(), 1);
  const auto folder = index::index_cache_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, base / "Veltranium" / "indexes");
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the owner has full access, group
  // and others none.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A symlink in place of the folder disables caching instead of being followed.
  fs::remove(*folder);
  // The link's target is a real folder, so the refusal is due to the link itself and not to a
  // dangling path.
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", *folder);
  EXPECT_FALSE(index::index_cache_folder());
  ::unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace veltrane::media
