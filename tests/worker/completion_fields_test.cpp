/*
 * Checks the text that ends a worker's completion line: the output's SHA-256 or null, whether
 * validation was requested, and the dependency versions, in that order. The tests build up from
 * the bare file hash to the hash field, then the full group of fields, and last the joiner's
 * report with that group spliced in. Expected digests come from the sha256sum_of helper or a fixed
 * constant, and expected lines are compared as exact text, so member order matters. The switch
 * worker::verify_completed_output is global state that the tests set before the call and the
 * fixture puts back.
 */
#include "worker/completion_fields.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/loose_json_readers.h"
#include "tests/worker/worker_test_support.h"
#include "worker/dependency_versions.h"
#include "worker/dispatch.h"

namespace fs = std::filesystem;
using veltrane::test::run_program;
using veltrane::test::ScratchFolder;
using veltrane::test::sha256sum_of;
namespace worker = veltrane::worker;

namespace {

// The digest of zero bytes. An empty file has this digest, while a file that cannot be read gives
// an empty string, and the tests keep the two apart.
constexpr const char* empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The completion line's field for a digest: ,"output_sha256":"<digest>".
std::string output_sha256_field(std::string_view digest) {
  std::string field = ",\"output_sha256\":\"";
  field += digest;
  field += '"';
  return field;
}

// Each test chooses the output-verification switch; the process default comes back after it.
class CompletionFieldsTest : public ::testing::Test {
 protected:
  // Googletest runs this after a failed ASSERT too, so a test that returns early cannot leave the
  // switch off for the next one.
  void TearDown() override { worker::verify_completed_output = true; }

  // A fixture object is built for each test, so the tests do not share this member even where they
  // use the same file names.
  ScratchFolder folder_;
};

TEST_F(CompletionFieldsTest, Sha256MatchesSha256sum) {
  std::string large(2 * 1048576 + 777, '\0');  // crosses the 1 MiB read buffer twice
  // i * 7 alone repeats every 256 bytes and would make both full 1 MiB blocks identical. The i /
  // 1000 term shifts the pattern: byte 0 is 0, but byte 1048576 is 1048 mod 256 = 24, so a block
  // read twice or skipped changes the digest.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 1000);
  const fs::path files[] = {folder_.write("empty", ""), folder_.write("abc", "abc"), folder_.write("large", large)};
  for (const fs::path& file : files) EXPECT_EQ(worker::sha256_file(file), sha256sum_of(file)) << file;
  EXPECT_EQ(worker::sha256_file(files[0]), empty_sha256);
}

TEST_F(CompletionFieldsTest, Sha256OfWhatCannotBeReadWhollyIsEmpty) {
  // No process opens the other end, so a plain blocking open for reading would hang the test here
  // instead of returning an empty digest.
  const fs::path fifo = folder_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A folder opens for reading but every read fails: no digest of the empty prefix.
  for (const fs::path& path : {folder_.path() / "missing", folder_.path(), fifo}) {
    EXPECT_EQ(worker::sha256_file(path), "") << path;
  }
}

TEST_F(CompletionFieldsTest, OutputHashField) {
  // Empty on purpose: a readable file of zero bytes must still give a digest, not null.
  const fs::path file = folder_.write("out.mkv", "");
  const std::string digest_field = output_sha256_field(empty_sha256);
  const std::string null_field = ",\"output_sha256\":null";
  struct Case {
    bool passed;
    bool verify;
    fs::path output;
    std::string expected;
  };
  // The first row meets all the conditions for a digest; each later row breaks just one of them,
  // and the key then stays in the line with null as its value.
  const Case cases[] = {
      {true, true, file, digest_field},
      {false, true, file, null_field},
      {true, false, file, null_field},
      {true, true, folder_.path() / "missing.mkv", null_field},
      {true, true, folder_.path(), null_field},
  };
  for (const Case& c : cases) {
    // The function takes no argument for the switch and reads the global, so it must be set before
    // the call.
    worker::verify_completed_output = c.verify;
    EXPECT_EQ(worker::output_hash_field(c.passed, c.output), c.expected) << c.passed << c.verify << c.output;
  }
}

TEST_F(CompletionFieldsTest, ExportCompletionFields) {
  const fs::path file = folder_.write("out.mkv", "");
  const std::string versions = ",\"dependency_versions\":" + worker::dependency_versions_json();
  const std::string empty;
  const std::string given = "precomputed";
  std::string empty_digest_requested = output_sha256_field(empty_sha256);
  empty_digest_requested += ",\"file_validation_requested\":true";
  struct Case {
    bool passed;
    bool verify;
    const std::string* digest;
    std::string expected;
  };
  // A null pointer means the function hashes the file itself. A given digest is used as it stands,
  // even with passed and verify both false, and a given empty string becomes null. The requested
  // flag follows the switch alone, not whether the export passed.
  const Case cases[] = {
      {true, true, nullptr, empty_digest_requested},
      {false, true, nullptr, ",\"output_sha256\":null,\"file_validation_requested\":true"},
      {true, false, nullptr, ",\"output_sha256\":null,\"file_validation_requested\":false"},
      {true, true, &empty, ",\"output_sha256\":null,\"file_validation_requested\":true"},
      {false, false, &given, ",\"output_sha256\":\"precomputed\",\"file_validation_requested\":false"},
  };
  for (const Case& c : cases) {
    worker::verify_completed_output = c.verify;
    EXPECT_EQ(worker::export_completion_fields(c.passed, file, c.digest), c.expected + versions);
  }
}

// A digest hashed ahead is given only for the very file published at the
// output; any other file there is hashed itself, and nothing is hashed while
// verification is off.
TEST_F(CompletionFieldsTest, DigestHashedAheadServesOnlyTheFileItHashed) {
  std::string bytes(3 * 1048576 + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 4096);
  const std::string versions = ",\"dependency_versions\":" + worker::dependency_versions_json();
  // Hashes whatever lies at the path when called, so it must run after the round's renames and
  // writes.
  const auto field_of = [&](const fs::path& file) {
    return ",\"output_sha256\":\"" + sha256sum_of(file) + "\",\"file_validation_requested\":true" + versions;
  };
  // What happens between the early hash and the completion line.
  enum class Then { publish, other_file_at_output, rewritten, hashed_twice };
  for (const Then then : {Then::publish, Then::other_file_at_output, Then::rewritten, Then::hashed_twice}) {
    const fs::path work = folder_.write("work", bytes);
    const fs::path output = folder_.path() / "out.mkv";
    worker::OutputHashAhead ahead;
    ahead.start(work);
    // The second start() names a file that never reaches the output; its digest must not appear in
    // the line.
    if (then == Then::hashed_twice) ahead.start(folder_.write("second", "second"));
    switch (then) {
      case Then::publish: fs::rename(work, output); break;
      // The hashed file stays at its own path, and the output differs from it by one trailing
      // byte.
      case Then::other_file_at_output: folder_.write("out.mkv", bytes + "x"); break;
      case Then::rewritten:
        // Same path as the hashed file but one byte shorter, so a digest matched by name alone
        // would be the wrong one.
        folder_.write("work", bytes.substr(1));
        fs::rename(work, output);
        break;
      case Then::hashed_twice: fs::rename(work, output); break;
    }
    EXPECT_EQ(worker::export_completion_fields(true, output, ahead), field_of(output)) << static_cast<int>(then);
    // Each round starts with nothing at the output, so a leftover file cannot stand in for the one
    // the round publishes.
    fs::remove(output);
  }
  // Turned off before start(), so both the early hash and the completion line see the switch off;
  // the file is readable and passed, yet the field is null.
  worker::verify_completed_output = false;
  worker::OutputHashAhead off;
  const fs::path file = folder_.write("off.mkv", "abc");
  off.start(file);
  EXPECT_EQ(worker::export_completion_fields(true, file, off),
            ",\"output_sha256\":null,\"file_validation_requested\":false" + versions);
}

TEST_F(CompletionFieldsTest, DependencyVersionsAreTheLinkedLibraries) {
  const std::string object = worker::dependency_versions_json();
  const char* keys[] = {"veltrane", "ffmpeg", "x264", "x265", "libaom", "libvpx", "libdovi"};
  std::size_t position = 0;
  for (const char* key : keys) {
    // Searching on from the previous key makes the order part of the check: a key that stands too
    // early is not found.
    const std::size_t at = object.find(std::string("\"") + key + "\":", position);
    ASSERT_NE(at, std::string::npos) << key << " missing or out of order in " << object;
    position = at;
  }
  // The placeholder lets a missing member fail the comparison with a readable message.
  auto value = [&](const char* key) { return veltrane::core::json_field(object, key).value_or("<absent>"); };
  EXPECT_EQ(value("veltrane"), VELTRANE_TEST_PROJECT_VERSION);
  EXPECT_EQ(value("libdovi"), "none (built-in RPU writer)");

  const auto ffmpeg = run_program({"ffmpeg", "-hide_banner", "-version"});
  ASSERT_EQ(ffmpeg.exit_code, 0);
  // rfind with position 0 tests for a prefix. The space after the version stops a value that is
  // only the start of a longer version from passing.
  EXPECT_EQ(ffmpeg.out.rfind("ffmpeg version " + value("ffmpeg") + " ", 0), 0u) << ffmpeg.out.substr(0, 80);

  // The installed development files name the version each library was built as.
  const std::pair<const char*, const char*> libraries[] = {
      {"x264", "x264"}, {"x265", "x265"}, {"libaom", "aom"}, {"libvpx", "vpx"}};
  for (const auto& [key, module] : libraries) {
    const auto installed = run_program({"pkg-config", "--modversion", module});
    ASSERT_EQ(installed.exit_code, 0) << module;
    // The line break must go, or the search below would look for it inside the value.
    const std::string version = installed.out.substr(0, installed.out.find('\n'));
    // A substring test, as the value may carry more text than the bare version.
    EXPECT_NE(value(key).find(version), std::string::npos) << key << ": " << value(key) << " vs " << version;
  }
}

// One report given to the joiner's publisher and the line expected back, held in pieces because
// the completion fields go in before the report's closing brace.
struct DeliveryCase {
  const char* name;
  std::string report;
  bool verify;
  bool output_readable;
  std::string expected_head;  // the line up to the completion fields
  std::string hash;           // "digest" or "null"
  std::string tail;           // after the completion fields, before the closing brace
  int exit_code;
};

TEST_F(CompletionFieldsTest, JoinerDeliveryReport) {
  const fs::path output = folder_.write("joined.mkv", "abc");
  const std::string digest = sha256sum_of(output);
  const std::string hash_error =
      ",\"error\":\"completed output could not be read for the requested SHA-256 checksum\"";
  const std::string invalid =
      "{\"schema\":\"worker-joiner-delivery-v1\",\"status\":\"FAILED\",\"error\":\"invalid delivery report\"";
  // With verification on, checksum_status is PASSED after a good hash, FAILED when the output
  // cannot be read, and NOT_CALCULATED when the delivery itself did not pass; with it off,
  // NOT_REQUESTED. An unreadable output also turns a PASSED status into FAILED VALIDATION and the
  // exit code into 5. Blanks after the closing brace are dropped, but a blank before the opening
  // one gets the whole report replaced.
  const DeliveryCase cases[] = {
      {"passed", "{\"schema\":\"media-joiner-v1\",\"status\":\"PASSED\",\"inputs\":2}", true, true,
       "{\"schema\":\"media-joiner-v1\",\"status\":\"PASSED\",\"inputs\":2", "digest",
       ",\"checksum_status\":\"PASSED\"", 0},
      {"trailing blanks", "{\"schema\":\"container-remux-v1\",\"status\":\"PASSED\"} \r\n", true, true,
       "{\"schema\":\"container-remux-v1\",\"status\":\"PASSED\"", "digest", ",\"checksum_status\":\"PASSED\"", 0},
      {"unreadable output", "{\"schema\":\"media-joiner-v1\",\"status\":\"PASSED\"}", true, false,
       "{\"schema\":\"media-joiner-v1\",\"status\":\"FAILED VALIDATION\"", "null",
       ",\"checksum_status\":\"FAILED\"" + hash_error, 5},
      {"failed delivery", "{\"schema\":\"media-joiner-v1\",\"status\":\"FAILED\"}", true, true,
       "{\"schema\":\"media-joiner-v1\",\"status\":\"FAILED\"", "null", ",\"checksum_status\":\"NOT_CALCULATED\"", 5},
      {"verification off", "{\"schema\":\"media-joiner-v1\",\"status\":\"PASSED\"}", false, true,
       "{\"schema\":\"media-joiner-v1\",\"status\":\"PASSED\"", "null", ",\"checksum_status\":\"NOT_REQUESTED\"", 0},
      {"leading blank", " {\"schema\":\"media-joiner-v1\",\"status\":\"FAILED\"}", true, true, invalid, "null",
       ",\"checksum_status\":\"NOT_CALCULATED\"", 5},
      {"empty", "", true, true, invalid, "null", ",\"checksum_status\":\"NOT_CALCULATED\"", 5},
      // The hash fails and the shape is refused: one "error" member, the replacement's.
      {"invalid and unreadable", " {\"status\":\"PASSED\"}", true, false, invalid, "null",
       ",\"checksum_status\":\"FAILED\"", 5},
  };
  for (const DeliveryCase& c : cases) {
    worker::verify_completed_output = c.verify;
    const fs::path target = c.output_readable ? output : folder_.path() / "missing.mkv";
    const std::string hash_field =
        c.hash == "digest" ? ",\"output_sha256\":\"" + digest + "\"" : std::string(",\"output_sha256\":null");
    // Head, hash, requested flag, versions, tail, then the brace that the head leaves off.
    const std::string expected = c.expected_head + hash_field + ",\"file_validation_requested\":" +
                                 (c.verify ? "true" : "false") +
                                 ",\"dependency_versions\":" + worker::dependency_versions_json() + c.tail + "}\n";
    ::testing::internal::CaptureStdout();
    const int exit_code =
        worker::publish_joiner_delivery_report(c.report, veltrane::core::report_status_is(c.report, "PASSED"), target);
    // This also ends the capture; googletest allows one stdout capture at a time, so each round
    // must end its own before the next begins.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected) << c.name;
    EXPECT_EQ(exit_code, c.exit_code) << c.name;
  }
}

}  // namespace
