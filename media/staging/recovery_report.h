#pragma once
// What the recording repair returns, as values, and its one writer
// ("zavodovidod-recovery-v1"), also the text of the report file it places
// beside the repaired recording.

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::media::staging {

// A removed time range, from the earliest kept group's start, in microseconds.
struct RecoveryRemovedRange {
  std::int64_t start_us = 0;
  std::int64_t end_us = 0;
};

struct RecoveryStreamReport {
  std::uint64_t source_index = 0;
  std::int64_t output_index = -1;  // -1: the stream was omitted
  std::uint64_t retained_packets = 0;
  std::uint64_t removed_packets = 0;
  std::string validation_method;  // "omitted" for an omitted stream
};

struct RecoveryReport {
  bool passed = false;
  std::string error;  // what stopped a failed run
  std::string detail;  // a write the file system refused: the output, the cause and the way out; else empty
  bool full_decode_validated = false;
  bool video_reencoded = false;
  std::uint64_t retained_video_frames = 0;
  std::uint64_t removed_decoded_frames = 0;
  std::uint64_t removed_video_packets = 0;
  std::int64_t lost_duration_us = 0;
  std::uint64_t bad_audio_packets = 0;
  std::uint64_t bad_teletext_packets = 0;
  std::uint64_t timestamp_discontinuities = 0;
  std::string report_path;
  std::vector<RecoveryRemovedRange> removed_ranges;
  std::vector<RecoveryStreamReport> streams;
};

// One line: "PASSED" with the figures, the streams and the fixed notes, or
// {"schema","status":"FAILED","error"} with "detail" after it where there is one.
std::string to_json(const RecoveryReport& report);

}  // namespace veltrane::media::staging
