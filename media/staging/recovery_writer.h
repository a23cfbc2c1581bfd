#pragma once
// The writing pass of the recording repair: reads the recording a second
// time, proves every packet is the one the scan recorded, and writes what the
// plan keeps into a transport stream with the removed spans closed up. Kept
// packets are copied bit for bit (LATM AAC repackaged as ADTS); when the plan
// asks for it the retained video is rebuilt with libx264 instead. Delivered
// DVB teletext is fingerprinted so the validation can prove it unchanged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "media/copy/export_progress.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/staging/recovery_streams.h"
#include "media/staging/recovery_plan.h"
#include "media/staging/recovery_records.h"
#include "platform/files.h"

struct AVSHA;

namespace veltrane::media::staging::recovery {

// The size and last-write time of the recording, taken before the first
// read and compared after the last one. Throws the file system's text when
// the name is missing or has no file size (a folder, FIFO or device), so
// FFmpeg never opens such a thing.
struct InputState {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  friend bool operator==(const InputState&, const InputState&) = default;
};
InputState read_input_state(const std::filesystem::path& path);

// SHA-256 over the delivered packets of one DVB teletext stream: per packet
// its size and its pts and dts relative to the stream's first delivered pts
// (90 kHz, three little-endian i64), then its payload. Built by the writer
// and again from the written file.
class TeletextAudit {
 public:
  TeletextAudit();  // throws "Teletext audit allocation failed"
  ~TeletextAudit();
  TeletextAudit(TeletextAudit&& other) noexcept;
  TeletextAudit& operator=(TeletextAudit&& other) noexcept;
  TeletextAudit(const TeletextAudit&) = delete;
  TeletextAudit& operator=(const TeletextAudit&) = delete;

  void add(std::span<const std::uint8_t> payload, std::int64_t pts_90k, std::int64_t dts_90k);
  // The digest of everything added; call once, after the last packet.
  std::vector<std::uint8_t> finish();

  std::uint64_t packets = 0;
  std::int64_t origin_90k = unset_time;
  int data_identifier = -1;

 private:
  AVSHA* sha_ = nullptr;
};

// What the writing pass leaves for the validation and the report.
struct WrittenRecovery {
  std::vector<TeletextAudit> teletext;  // by output index
  std::int64_t first_video_pts_90k = unset_time;
  std::vector<std::uint64_t> retained_packets;  // by input stream
  std::vector<std::uint64_t> removed_packets;
  bool video_reencoded = false;
  std::uint64_t rebuilt_frames = 0;
};

struct WriterInput {
  Recording& recording;  // the inspected (first) input context and stream table
  PacketRecords& records;
  std::vector<Group>& groups;
  const RecoveryPlan& plan;
  InputState input_state;  // taken before inspection
  std::filesystem::path input_path;
  std::filesystem::path output_path;  // where the file is published
  std::filesystem::path cancel_file;
};

// Writes the repaired recording through `output` (muxer "mpegts"). The work
// file is the one `reserve_work_file` gives at the moment the file is opened
// (none: "Cannot write recovery container header"). On return the trailer is
// written and the byte stream closed; the muxer context stays open for the
// validation. Throws the writer's failure texts.
WrittenRecovery write_recovery(const WriterInput& input, ffmpeg::MuxedOutput& output,
                               const std::function<std::optional<platform::WorkFile>()>& reserve_work_file,
                               copy::ExportProgressReporter& progress);

}  // namespace veltrane::media::staging::recovery
