/*
 * Computes the SHA-256 of delivered files and builds the JSON members that close a result line. A
 * digest is either read from the finished output or taken from OutputHashAhead, which hashes on
 * its own thread and hands the result over only after a join. Both ways end in
 * export_completion_fields, which writes the hash, the verification flag, any left-out inputs and
 * the dependency versions. publish_joiner_delivery_report adds these to a finished report and may
 * turn a pass into a failure when the hash cannot be computed.
 */
#include "worker/completion_fields.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "platform/files.h"
#include "worker/dependency_versions.h"
#include "worker/dispatch.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

namespace {

constexpr std::size_t hash_buffer_size = 262144;
constexpr std::string_view null_hash_field = ",\"output_sha256\":null";

// Lets the unique_ptr in sha256_of free the context on every early return.
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Adds the digest without JSON escaping, so callers must pass plain hexadecimal text.
std::string quoted_hash_field(std::string_view digest) {
  std::string field = ",\"output_sha256\":\"";
  field += digest;
  field += '"';
  return field;
}

}  // namespace

std::string sha256_of(const platform::ReadOnlyFile& input) {
  const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<char> buffer(hash_buffer_size);
  std::uint64_t offset = 0;
  for (;;) {
    const auto got = input.read_at(offset, buffer.data(), buffer.size());
    if (!got) return {};  // a read error gives no digest rather than one of a prefix
    // A read of zero bytes is the end of the file; an empty file therefore still gets a digest,
    // that of no data.
    if (*got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), *got) != 1) return {};
    offset += *got;
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != 32) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  // Each byte gives two digits, high half first: 0xAF becomes "af", so 32 bytes make the 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0F];
  }
  return text;
}

std::string sha256_file(const std::filesystem::path& file) {
  const auto input = platform::ReadOnlyFile::open(file);
  if (!input) return {};
  return sha256_of(*input);
}

void OutputHashAhead::start(const std::filesystem::path& file) {
  wait();
  // Cleared before the early returns, so a start that fails cannot leave an earlier file's digest
  // for digest_of.
  state_.reset();
  digest_.clear();
  if (!verify_completed_output) return;
  // Opened here, while the name still leads to the file: a work file's name
  // lasts only as long as its writer keeps it open.
  auto input = platform::ReadOnlyFile::open(file);
  if (!input) return;
  // Taken before the first read, so the comparison after the last one covers the whole time of
  // hashing.
  state_ = input->state();
  if (!state_) return;
  hashing_ = std::thread([this, opened = std::move(*input)] {
    std::string digest = sha256_of(opened);
    // Bytes changed while they were read make no digest of the file.
    if (opened.state() != state_) digest.clear();
    digest_ = std::move(digest);
  });
}

// The join is what makes digest_ and state_ safe to touch from the caller's thread. The check
// allows calls before any start and repeated calls, where join would throw.
void OutputHashAhead::wait() {
  if (hashing_.joinable()) hashing_.join();
}

// The thread writes through `this`, and destroying a joinable std::thread ends the process.
OutputHashAhead::~OutputHashAhead() { wait(); }

std::string OutputHashAhead::digest_of(const std::filesystem::path& output) {
  wait();
  if (!state_ || digest_.empty()) return {};
  const auto published = platform::ReadOnlyFile::open(output);
  // Hashed as a work file: naming it moved its change time, not its bytes.
  const auto now = published ? published->state() : std::nullopt;
  if (!now || !platform::same_written_content(*state_, *now)) return {};
  return digest_;
}

std::string output_hash_field(bool passed, const std::filesystem::path& output) {
  if (!passed || !verify_completed_output) return std::string(null_hash_field);
  const std::string digest = sha256_file(output);
  if (digest.empty()) return std::string(null_hash_field);
  return quoted_hash_field(digest);
}

std::string export_completion_fields(bool passed, const std::filesystem::path& output, OutputHashAhead& ahead) {
  std::string digest;
  if (passed && verify_completed_output) digest = ahead.digest_of(output);
  // A null pointer, not the empty digest, is passed here: empty would write null, while null has
  // the output hashed now.
  if (digest.empty()) return export_completion_fields(passed, output, nullptr);
  return export_completion_fields(passed, output, &digest);
}

// A given digest is written whatever `passed` says, so a caller whose delivery failed must hand
// over an empty one.
std::string export_completion_fields(bool passed, const std::filesystem::path& output, const std::string* digest) {
  std::string fields;
  if (digest == nullptr) {
    fields = output_hash_field(passed, output);
  } else if (digest->empty()) {
    fields = null_hash_field;
  } else {
    fields = quoted_hash_field(*digest);
  }
  fields += ",\"file_validation_requested\":";
  core::append_json_bool(fields, verify_completed_output);
  fields += left_out_field();
  fields += ",\"dependency_versions\":";
  fields += dependency_versions_json();
  return fields;
}

std::string left_out_field() {
  std::string sentences;
  for (const media::ffmpeg::ChainedSegment& chained : media::ffmpeg::chained_segments_left_out()) {
    sentences += (sentences.empty() ? "" : "; ") + media::ffmpeg::chained_segment_sentence(chained);
  }
  if (sentences.empty()) return {};
  return ",\"left_out\":" + core::json_quote(sentences);
}

int publish_joiner_delivery_report(std::string report, bool passed, const std::filesystem::path& output) {
  std::string digest;
  bool hash_failed = false;

  if (passed && verify_completed_output) {
    digest = sha256_file(output);
    // sha256_file returns 64 characters or none, so this catches every failed hash.
    if (digest.size() != 64) {
      constexpr std::string_view passed_status = "\"status\":\"PASSED\"";
      const std::size_t at = report.find(passed_status);
      if (at != std::string::npos) report.replace(at, passed_status.size(), "\"status\":\"FAILED VALIDATION\"");
      passed = false;
      hash_failed = true;
      digest.clear();
    }
  }

  bool has_error_member = false;
  const std::size_t last = report.find_last_not_of(" \t\r\n");
  // The npos test comes first because front() must not be called on an empty report.
  if (last != std::string::npos && report[last] == '}' && report.front() == '{') {
    report.erase(last + 1);
  } else {
    report = "{\"schema\":\"worker-joiner-delivery-v1\",\"status\":\"FAILED\",\"error\":\"invalid delivery report\"}";
    has_error_member = true;
    passed = false;
    digest.clear();
  }
  report.pop_back();  // the closing brace; the completion members go before it

  // The pointer is never null here, so the output is not read a second time.
  report += export_completion_fields(passed, output, &digest);
  report += ",\"checksum_status\":\"";
  if (!verify_completed_output) {
    report += "NOT_REQUESTED";
  } else if (hash_failed) {
    // Tested before `passed`, which a failed hash has already cleared; otherwise the status would
    // read NOT_CALCULATED.
    report += "FAILED";
  } else if (passed) {
    report += "PASSED";
  } else {
    report += "NOT_CALCULATED";
  }
  report += '"';
  // The replacement text already carries an "error"; a line never holds the key twice.
  if (hash_failed && !has_error_member) {
    report += ",\"error\":\"completed output could not be read for the requested SHA-256 checksum\"";
  }
  report += '}';
  return print_mode_text(report, passed);
}

}  // namespace veltrane::worker
