#include "worker/identity_modes.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/source_identity.h"
#include "platform/files.h"
#include "worker/completion_fields.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

namespace {

constexpr std::size_t copy_buffer_size = 1048576;

struct FileRangeCopyResult {
  bool passed = false;
  std::uint64_t copied_bytes = 0;
  std::string error;
};

FileRangeCopyResult copy_failed(std::string error) { return {false, 0, std::move(error)}; }

// Copies [start, start + count) of `source`, cut at its end, into a work file
// beside `destination` and moves it over the destination once it is complete and
// on disk. On any failure the destination is untouched and the work file removed.
FileRangeCopyResult copy_file_range(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    std::uint64_t start, std::uint64_t count) {
  if (core::same_file_path(source, destination)) return copy_failed("source and output must differ");
  const std::filesystem::path input = core::normalized_file_path(source);
  // The folder is resolved, not the name: a link at the output is replaced
  // like a file, never written through into its target's folder.
  const std::filesystem::path output =
      core::normalized_file_path(std::filesystem::absolute(destination).parent_path()) / destination.filename();
  // A folder, FIFO or device there is refused before the source is read.
  if (!platform::is_replaceable_destination(output)) return copy_failed("could not replace destination");

  const auto reader = platform::ReadOnlyFile::open(input);
  if (!reader) return copy_failed("source file is unavailable");
  if (count == 0 || start >= reader->size()) {
    return copy_failed("requested byte range is empty or outside the source");
  }

  // Reserved exclusively: a file of this name that someone else made is never
  // truncated or followed, and is left alone.
  auto work = platform::WorkFile::create(platform::unique_sibling(output, "veltrane-partial"));
  if (!work) return copy_failed("could not open source or temporary output");

  const std::uint64_t to_copy = std::min(count, reader->size() - start);
  std::vector<char> buffer(copy_buffer_size);
  std::uint64_t copied = 0;
  while (copied < to_copy) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to_copy - copied));
    const auto got = reader->read_at(start + copied, buffer.data(), want);
    if (!got || *got == 0 || !work->write(std::string_view(buffer.data(), *got))) {
      return copy_failed("source read or output write failed");  // the work file goes with `work`
    }
    copied += *got;
  }
  if (!work->sync()) return copy_failed("source read or output write failed");
  if (!work->publish(output)) return copy_failed("could not replace destination");
  return {true, to_copy, {}};
}

}  // namespace

int run_source_identity(const ModeOptions& options) {
  const core::SourceIdentity identity = core::SourceIdentity::from_file(options.path("--input"));
  std::string line = "{\"schema\":\"worker-source-identity-v1\",\"status\":\"PASSED\",\"source_uuid\":\"";
  line += identity.source_uuid;
  line += "\",\"canonical_path\":";
  line += core::json_quote(identity.canonical_path);
  line += "}";
  return print_mode_text(line, true);
}

int run_trimmed_file_copy(const ModeOptions& options) {
  const std::uint64_t start = options.count("--start-byte");
  const std::uint64_t count = options.count("--byte-count");
  const std::filesystem::path output = options.path("--output");
  const FileRangeCopyResult result = copy_file_range(options.path("--input"), output, start, count);

  std::string line = "{\"schema\":\"worker-trimmed-file-copy-v1\",\"status\":\"";
  line += result.passed ? "PASSED" : "FAILED";
  line += "\",\"start_byte\":" + std::to_string(start);
  line += ",\"requested_bytes\":" + std::to_string(count);
  line += ",\"copied_bytes\":" + std::to_string(result.copied_bytes);
  if (result.passed) {
    line += output_hash_field(true, core::normalized_file_path(output));
  } else {
    line += ",\"error\":\"" + result.error + "\"";
  }
  line += "}";
  return print_mode_text(line, result.passed);
}

}  // namespace veltrane::worker
