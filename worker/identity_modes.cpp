/*
 * Runs two modes that each make one service call and print its outcome as a single JSON line: one
 * fingerprints a file, the other copies a byte range. The copy's pass flag picks both the status
 * word and the value given to print_mode_text, so the text and the result agree.
 */
#include "worker/identity_modes.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/source_identity.h"
#include "media/copy/trimmed_file_copy.h"
#include "worker/completion_fields.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

int run_source_identity(const ModeOptions& options) {
  const core::SourceIdentity identity = core::SourceIdentity::from_file(options.path("--input"));
  std::string line = "{\"schema\":\"worker-source-identity-v1\",\"status\":\"PASSED\",\"source_uuid\":\"";
  line += identity.source_uuid;
  line += "\",\"canonical_path\":";
  // Quoted as JSON, since a path can hold quotes or backslashes.
  line += core::json_quote(identity.canonical_path);
  line += "}";
  return print_mode_text(line, true);
}

int run_trimmed_file_copy(const ModeOptions& options) {
  const std::uint64_t start = options.count("--start-byte");
  const std::uint64_t count = options.count("--byte-count");
  const std::filesystem::path output = options.path("--output");
  const media::copy::FileRangeCopyResult result =
      media::copy::copy_file_range(options.path("--input"), output, start, count);

  std::string line = "{\"schema\":\"worker-trimmed-file-copy-v1\",\"status\":\"";
  line += result.passed ? "PASSED" : "FAILED";
  line += "\",\"start_byte\":" + std::to_string(start);
  line += ",\"requested_bytes\":" + std::to_string(count);
  line += ",\"copied_bytes\":" + std::to_string(result.copied_bytes);
  // The output's hash field belongs to a copy that passed; a failed one carries the error instead,
  // with the detail left out when it is empty.
  if (result.passed) {
    line += output_hash_field(true, core::normalized_file_path(output));
  } else {
    line += ",\"error\":\"" + result.error + "\"";
    if (!result.detail.empty()) line += ",\"detail\":" + core::json_quote(result.detail);
  }
  line += "}";
  return print_mode_text(line, result.passed);
}

}  // namespace veltrane::worker
