/*
 * Reads a list file of paths, joins the named media into one output and publishes a report.
 * run_join_media tests in a fixed order: the output against the list, then whether the list gave
 * paths, then whether they are text. The first failure fills the report and skips the join, and
 * each branch ends in the same publishing call. Progress goes to standard error as JSON lines
 * while the join runs.
 */
#include "worker/join_modes.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/paths.h"
#include "media/convert/media_joiner.h"
#include "platform/files.h"
#include "worker/completion_fields.h"
#include "worker/dispatch.h"

namespace veltrane::worker {

namespace {

// A list of paths is small; anything larger is not a join list.
constexpr std::uint64_t kMaxListBytes = std::uint64_t{64} << 20;

void print_join_progress(const std::string& phase, std::uint64_t current, std::uint64_t total) {
  std::fprintf(stderr, "{\"schema\":\"joiner-progress-v1\",\"phase\":\"%s\",\"current\":%llu,\"total\":%llu}\n",
               phase.c_str(), static_cast<unsigned long long>(current), static_cast<unsigned long long>(total));
  std::fflush(stderr);
}

// Why a list gave no paths, as a sentence naming it.
std::string empty_list_detail(const std::filesystem::path& list) {
  std::string fault = core::regular_file_fault(list);
  if (fault.empty()) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(list, error);
    // The error is tested first, because file_size returns the largest uintmax_t on failure, which
    // would otherwise read as an oversized list.
    fault = error                  ? "cannot be read"
            : size > kMaxListBytes ? "holds more than the 64 MiB a list may hold"
                                   : "names no file";
  }
  return "join list " + list.string() + " " + fault;
}

}  // namespace

std::vector<std::string> read_join_list(const std::filesystem::path& list) {
  std::vector<std::string> paths;
  const std::optional<std::string> text = platform::read_regular_file(list, kMaxListBytes);
  if (!text) return paths;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    const std::size_t next = end == std::string::npos ? text->size() : end + 1;
    if (end == std::string::npos) end = text->size();
    // The CR goes only when an LF follows it, so a last line without LF keeps its CR. For
    // "a.ts\r\nb.ts" the LF is at 5, end drops to 4 and the next line starts at 6. A line of CR LF
    // alone becomes empty and is skipped.
    if (end > start && (*text)[end - 1] == '\r' && end < text->size()) --end;
    if (end > start) paths.push_back(text->substr(start, end - start));
    start = next;
  }
  return paths;
}

std::string join_list_refusal(const std::filesystem::path& list, const std::vector<std::string>& paths) {
  constexpr std::size_t quoted_bytes = 40;
  const auto control = [](char c) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
    // below 0x20 and get an ordinary accented name refused.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  };
  for (std::size_t line = 0; line < paths.size(); ++line) {
    const std::string& path = paths[line];
    if (std::none_of(path.begin(), path.end(), control)) continue;
    std::string quoted;
    for (std::size_t i = 0; i < std::min(path.size(), quoted_bytes); ++i) {
      char escaped[8];
      const auto byte = static_cast<unsigned char>(path[i]);
      // Bytes from 0x80 up do not cause a refusal but are escaped too, so the cut at 40 bytes
      // cannot leave half a UTF-8 character in the sentence.
      if (control(path[i]) || byte >= 0x80) {
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        quoted += escaped;
      } else {
        quoted += path[i];
      }
    }
    if (path.size() > quoted_bytes) quoted += "...";
    // Empty lines were dropped on reading, so the number counts non-empty lines and can be lower
    // than the line's place in the file.
    return "join list " + list.string() + " is not text: its non-empty line " + std::to_string(line + 1) +
           " holds control bytes (\"" + quoted + "\")";
  }
  return {};
}

int run_join_media(const ModeOptions& options) {
  const std::string& output = options.text("--output");
  const std::filesystem::path list = options.path("--list");
  // The list is an input too: an output naming it would replace it, and is
  // refused before the list is read.
  media::convert::MediaJoinReport report;
  if (core::output_names_an_input(std::filesystem::u8path(output), {list})) {
    report = media::convert::join_failure("source and output paths must differ");
  } else if (const std::vector<std::string> inputs = read_join_list(list); inputs.empty()) {
    report = media::convert::join_failure("joiner list is empty", empty_list_detail(list));
  } else if (const std::string refusal = join_list_refusal(list, inputs); !refusal.empty()) {
    report = media::convert::join_failure("joiner list is not text", refusal);
  } else {
    // A delivered join keeps its first input's own times, as --remux-media does.
    report = media::convert::join_media_files(inputs, output, print_join_progress, verify_completed_output, {},
                                              media::ffmpeg::WrittenFile::delivered, false, {}, {}, nullptr,
                                              media::copy::CopiedTimes::source);
  }
  return publish_joiner_delivery_report(to_json(report), report.passed(), core::normalized_file_path(output));
}

}  // namespace veltrane::worker
