#pragma once
// The fields that end the result line of every mode that delivers a file: the
// SHA-256 of the delivered file, whether output verification was requested, and
// the versions this build runs with.

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/files.h"

namespace veltrane::worker {

// SHA-256 of the whole file as 64 lower-case hexadecimal digits; empty when the
// file cannot be opened, is not a regular file, or any read fails (never the
// digest of only part of it).
std::string sha256_file(const std::filesystem::path& file);

// Hashes a finished file on a thread of its own while the caller goes on (an
// export audits its work file meanwhile), for a delivery that may publish that
// very file. Does nothing while output verification is off.
class OutputHashAhead {
 public:
  OutputHashAhead() = default;
  OutputHashAhead(const OutputHashAhead&) = delete;
  OutputHashAhead& operator=(const OutputHashAhead&) = delete;
  ~OutputHashAhead();

  // Starts hashing `file`, dropping any earlier start; the file must not be
  // written again.
  void start(const std::filesystem::path& file);
  // The digest of the hashed file when `output` is that file, unchanged (the
  // same device, inode, size and last-write time); else empty.
  std::string digest_of(const std::filesystem::path& output);

 private:
  void wait();
  std::thread hashing_;
  std::optional<platform::OpenFileState> state_;
  std::string digest_;
};

// `,"output_sha256":` and the quoted digest of `output`, or null when the delivery
// did not pass, verification is off or hashing failed. Reads the file only when
// the delivery passed and verification is on.
std::string output_hash_field(bool passed, const std::filesystem::path& output);

// `,"left_out":"..."` where the request's inputs hold what it did not read (a
// second Matroska Segment after the first, chained: only the first is read),
// naming each input; empty otherwise.
std::string left_out_field();

// `,"output_sha256":...,"file_validation_requested":...[,"left_out":...],"dependency_versions":{...}`,
// to be inserted before the closing brace of a result line. `digest` null: hash
// the output through output_hash_field; empty: null; otherwise written as given.
std::string export_completion_fields(bool passed, const std::filesystem::path& output, const std::string* digest);
// The same, taking the digest hashed ahead when it is the output's, else
// hashing the output as above.
std::string export_completion_fields(bool passed, const std::filesystem::path& output, OutputHashAhead& ahead);

// Completes a joiner or remux report (`passed`: its status) with the
// completion fields and a "checksum_status", prints it as one line on standard
// output and returns the exit code: 0 when the delivery passed and its
// checksum (when requested) was computed, else 5.
int publish_joiner_delivery_report(std::string report, bool passed, const std::filesystem::path& output);

}  // namespace veltrane::worker
