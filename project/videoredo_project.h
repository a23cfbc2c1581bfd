#pragma once
// Projects of the outside editor VideoReDo: the in-memory form, its file text
// (root VideoReDoProject, Version "5", times in 100-nanosecond ticks), the
// tolerant reader and the crash-safe writer. Converting to and from the
// native project is the worker's job.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::project {

// One cut, in microseconds; written only when start is below end.
struct VideoReDoTimeRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const VideoReDoTimeRange&, const VideoReDoTimeRange&) = default;
};

struct VideoReDoProject {
  std::int32_t version = 5;
  std::string filename;  // the source media file; required
  std::string description;
  std::uint64_t duration = 0;        // microseconds
  std::int64_t sync_adjustment = 0;  // the worker keeps the audio offset in milliseconds here
  double audio_volume_adjust = 1.0;
  bool cut_mode = true;  // true: the cuts are removed; false: they are the scenes kept
  std::int32_t stream_type = 8;
  std::int32_t video_pid = -1;  // negative: absent
  std::int32_t audio_pid = -1;
  std::vector<VideoReDoTimeRange> cuts;
  std::vector<std::uint64_t> scene_markers;    // microseconds
  std::vector<std::uint64_t> chapter_markers;  // microseconds
};

// The file text, with the XML declaration when asked; empty when the
// filename is empty.
std::string serialize_videoredo_project(const VideoReDoProject& project, bool with_declaration);
// The same text handed to `sink` in pieces as it is made; false when the sink refused one.
bool write_videoredo_project_text(const VideoReDoProject& project, bool with_declaration,
                                  const std::function<bool(std::string_view)>& sink);

// A missing root, a document that is not whole (its root, its cut list or a
// cut left open: `fault`, when not null, receives which) and a missing or
// empty Filename fail; malformed values keep their defaults and malformed
// cuts and markers are skipped. Cuts come back sorted by start, markers
// sorted without repeats. On failure `error` (when not null) receives the
// message.
std::optional<VideoReDoProject> parse_videoredo_project(std::string_view text, std::string* error,
                                                        std::string* fault = nullptr);

// A regular file of at most 64 MiB, parsed; anything else fails with
// "could not open VideoReDo project". A document that is not whole fails with
// videoredo_xml::not_whole_project, and `detail` (when not null) receives the
// sentence naming the file and what is left open.
std::optional<VideoReDoProject> read_videoredo_project(const std::filesystem::path& path, std::string* error,
                                                       std::string* detail = nullptr);

// Replaces `path` with the project's text through a work file beside it; on
// failure the target is untouched and no work file stays.
bool write_videoredo_project(const std::filesystem::path& path, const VideoReDoProject& project, std::string* error);

// The scanners of the project file, each used only by that file; here for tests.
namespace videoredo_project_text {

// The decoded text between the first exact "<name>" at or after `start` and
// the first "</name>" after it; a start tag with attributes or the
// self-closing form does not match.
std::optional<std::string> element_text(std::string_view document, std::string_view name, std::uint64_t start);
// That text as a whole signed decimal ('-' and digits only).
std::optional<std::int64_t> signed_element(std::string_view document, std::string_view name, std::uint64_t start);
// "hh:mm:ss;ff" with frames counted at 25 per second whatever the source's rate.
std::string timecode(std::uint64_t microseconds);

}  // namespace videoredo_project_text

}  // namespace veltrane::project
