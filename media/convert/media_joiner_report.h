#pragma once
// The joiner's reports as values: "media-joiner-v1" of a Matroska join, and
// "media-joiner-container-v1" of a join into another container, which holds
// the Matroska stage's join and the remux of that stage.

#include <cstdint>
#include <optional>
#include <string>

#include "core/step_outcome.h"
#include "media/convert/container_remux_report.h"
#include "media/convert/output_container.h"

namespace veltrane::media::convert {

// Where a join failed; printed only in its failure report. Missing times are
// AV_NOPTS_VALUE.
struct JoinFailureContext {
  std::uint64_t input_index = 0;
  int stream_index = -1;
  std::int64_t pts;
  std::int64_t dts;
  std::int64_t base_us = 0;
  std::int64_t cumulative_us = 0;
  std::int64_t video_first_us;
  std::int64_t video_end_us;
  int media_type = -1;
  int disposition = 0;
  JoinFailureContext();
};

// A packet write that failed, with its place.
struct JoinPacketFailure {
  JoinFailureContext context;
  std::string ffmpeg_error;  // FFmpeg's text of the failure; empty when none
  int code = 0;              // its FFmpeg status
};

// What the check of the written join found, with the join's counts.
struct JoinedOutput {
  bool validate = false;  // every packet was read back
  bool structural = false;
  std::uint64_t inputs = 0;
  std::uint64_t streams = 0;
  std::uint64_t packets_written = 0;
  std::uint64_t video_decode_timestamps_repaired = 0;
  std::uint64_t hevc_parameter_announcements = 0;
  std::uint64_t chapter_data_tracks_converted = 0;
  std::uint64_t audio_overlap_packets_dropped = 0;
  unsigned chapters = 0;
  std::uint64_t packets_read = 0;
  std::uint64_t packet_count_mismatches = 0;
  int validation_read_error = 0;
  bool corrupt_packet = false;
  std::int64_t audio_drift_us = 0;  // audio read back against its samples, the largest
  std::uint64_t audio_break_mismatches = 0;
};

// "media-joiner-v1": PASSED or FAILED VALIDATION after the output check
// (`output`), or FAILED with an "error" (a refusal before anything was
// written, or the packet-write failure with its place).
struct JoinerReport {
  core::StepStatus status = core::StepStatus::failed;
  std::string error;
  std::string detail;  // the refusal in a sentence naming the file, where the word alone does not say it
  std::optional<JoinPacketFailure> packet_failure;
  std::optional<JoinedOutput> output;

  bool passed() const { return status == core::StepStatus::passed; }
};

// A join refused or stopped with `error`, and the sentence saying why.
JoinerReport joiner_error(std::string_view error, std::string_view detail = {});

std::string to_json(const JoinerReport& report);

// The joiner's answer: the Matroska join alone, or for another container the
// stage's join and the remux of the stage (`remux` set).
struct MediaJoinReport {
  core::StepStatus status = core::StepStatus::failed;
  OutputContainer container = OutputContainer::matroska;
  JoinerReport join;
  std::optional<ContainerRemuxReport> remux;

  bool passed() const { return status == core::StepStatus::passed; }
};

std::string to_json(const MediaJoinReport& report);

}  // namespace veltrane::media::convert
