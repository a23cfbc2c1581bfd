#pragma once
// Batch jobs of the outside editor VideoReDo: one embedded project, the
// output file, two pre-processing options and an output profile (root
// VideoReDoBatch, version "6.000000"). The profile's words are VideoReDo's
// own and pass through unchanged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "project/videoredo_project.h"

namespace veltrane::project {

struct VideoReDoBatchProject {
  std::string status = "New";
  std::string type = "File";
  std::string output_file;
  bool quick_stream_fix = false;  // ZavodOvidodFix
  std::int32_t dimension_filter_width = 0;
  std::int32_t dimension_filter_height = 0;
  VideoReDoProject project;
  std::int32_t output_profile_id = 8;
  std::string output_profile_name = "Matroska MKV";
  std::string output_mode = "Smart";
  std::string file_type = "MKV";
  std::string video_encoder = "Match";
  std::int32_t video_width = 0;
  std::int32_t video_height = 0;
  std::int32_t video_encode_bitrate = 0;  // kbit/s
  std::int32_t video_max_bitrate = 0;     // kbit/s
  std::string deinterlace_method = "None";
  std::string frame_rate = "No Change";
  std::string audio_encoder = "Auto";
  std::int32_t audio_bitrate = 0;  // kbit/s
  std::string audio_sample_rate = "No Change";
  std::string audio_channel_mode = "Auto";
};

// The batch file text, XML declaration included.
std::string serialize_videoredo_batch_project(const VideoReDoBatchProject& batch);

// Fails for a missing root, a document that is not whole (the project's
// check, over the batch's root: `fault`, when not null, receives what is left
// open), a missing or unreadable embedded project and an empty output file;
// every other missing or malformed element keeps its default. On failure
// `error` (when not null) receives the message.
std::optional<VideoReDoBatchProject> parse_videoredo_batch_project(std::string_view text, std::string* error,
                                                                   std::string* fault = nullptr);

// A regular file of at most 64 MiB, parsed; anything else fails with
// "could not open VideoReDo batch project". A document that is not whole
// fails with its word, and `detail` (when not null) receives the sentence
// naming the file and what is left open.
std::optional<VideoReDoBatchProject> read_videoredo_batch_project(const std::filesystem::path& path,
                                                                  std::string* error, std::string* detail = nullptr);

// Replaces `path` with the batch's text through a work file beside it; a
// batch without output file or source filename is refused untouched.
bool write_videoredo_batch_project(const std::filesystem::path& path, const VideoReDoBatchProject& batch,
                                   std::string* error);

// Why a batch file at `path` could not be written, in words a user can act on:
// its folder is missing, something other than a regular file stands there, or
// the disk refused the write.
std::string batch_write_cause(const std::filesystem::path& path);

// The scanners of the batch file, each used only by that file; here for tests.
namespace videoredo_batch_text {

// The decoded text of the first element whose start tag begins with "<name"
// (attributes allowed); present and empty for the self-closing form.
std::optional<std::string> element_text(std::string_view document, std::string_view name);
// The raw value of the first name="..." anywhere; empty when missing or unclosed.
std::string attribute(std::string_view document, std::string_view name);
// From the first "<name" through the first "</name>" after it, both tags included.
std::optional<std::string_view> element_document(std::string_view document, std::string_view name);
// The element's text as a whole int; `fallback` when absent, 0 when it does not convert.
int integer_element(std::string_view document, std::string_view name, int fallback);
// "true", "1" or "yes" in any letter case; `fallback` when absent.
bool boolean_element(std::string_view document, std::string_view name, bool fallback);

}  // namespace videoredo_batch_text

}  // namespace veltrane::project
