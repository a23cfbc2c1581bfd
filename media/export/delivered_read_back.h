#pragma once
// One reading of the file an edit export delivers feeds every audit of it:
// the step that reads the finished file whole anyway (a range's payload
// audit, a smart render's picture windows) shows its packets here, and the
// delivered picture audit and audio span take what they need of them instead
// of reading the file again; the pictures that step then decodes of the file
// spare the picture audit their decode. A reading counts only for the very file, unchanged,
// that the audits are asked about, and only when it reached the file's end.

#include <filesystem>
#include <memory>
#include <optional>

#include "media/export/delivered_audio_span.h"
#include "media/export/delivered_picture_audit.h"
#include "media/foundation/ffmpeg/packet_watch.h"
#include "platform/files.h"

namespace veltrane::media::exporting {

class DeliveredReadBack {
 public:
  // The watch to hand to the reader; each reading it shows replaces the one before.
  ffmpeg::PacketWatch watch();

  // The last reading's packet times and stream ends when it read `file` as
  // it stands now to its end; else null (the audits then read the file).
  const DeliveredPacketTimes* packet_times(const std::filesystem::path& file) const;
  const DeliveredStreamEndsReading* stream_ends(const std::filesystem::path& file) const;

 private:
  struct Reading {
    DeliveredPacketTimesReading times;
    DeliveredStreamEndsReading ends;
  };
  bool holds(const std::filesystem::path& file) const;

  std::unique_ptr<Reading> current_;  // the reading under way
  std::unique_ptr<Reading> read_;     // the last finished one
  std::optional<DeliveredPacketTimes> times_;
  std::optional<platform::OpenFileState> state_;  // the file it read, when it read it to its end
};

}  // namespace veltrane::media::exporting
