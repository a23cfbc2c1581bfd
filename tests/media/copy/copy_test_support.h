#pragma once
// Report reading and file damage for the whole-file copy tests.

#include <cstdint>
#include <filesystem>
#include <string>

namespace veltrane::test {

// The value of a numeric key in a report text ("KEY":value); -1 when absent.
std::int64_t report_number(const std::string& report, const std::string& key);

// A copy of `clip` (AAC in ADTS framing as stream 1, 48 kHz) whose ADTS
// headers claim 44.1 kHz from 2.2 s on.
void write_adts_rate_change(const std::filesystem::path& clip, const std::filesystem::path& output);

// A cue written out of time order into a Matroska copy of a clip's video.
struct LateCue {
  bool bitmap = false;          // a DVD subtitle, else a SubRip text
  double start_s = 1;           // its presentation time
  double duration_s = 1;
  double after_picture_s = 37;  // written after the first picture later than this
  double video_offset_s = 5;    // added to every picture's time
};

// The pictures of `video` (stream 0) moved by the cue's video offset, and the
// cue as stream 1, written where `cue` says, so that the file's order does
// not follow its times.
void write_late_cue(const std::filesystem::path& video, const std::filesystem::path& path, const LateCue& cue);

// Inverts the byte at `offset` of the file in place.
void flip_byte(const std::filesystem::path& path, std::uint64_t offset);

}  // namespace veltrane::test
