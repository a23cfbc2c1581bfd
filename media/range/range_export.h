#pragma once
// Frame-accurate export of one frame range of a source into Matroska: packets
// are copied where both cuts fall on clean random-access pictures, otherwise
// the pictures next to an unclean cut are re-encoded (smart render). Every
// result is audited; the file is written beside the output and moved over it
// only when the audit passed, so a failed export leaves the output as it was.
//
// The audio a range keeps: where the edit's delivered audio ends is one rule,
// `copy::kept_range_audio_end`, which the window copy, the joiner and the
// delivered file's audit follow: a kept range reaching the source's last
// picture keeps all the source's audio to its end (alone or as the join's last
// input), the one kept range that ends before the source keeps the coded audio
// frame straddling its end only while at most half of it lies past the last
// picture, and the join decides that frame between ranges,
// `copy::WindowAudioEnd`; audio the audio profile converts after the cut stops
// at the video's end as the audit reckons it (`exporting::kept_video_end_us`,
// `AudioTransformOptions::video_end_us`) and ends on its new codec's nearest
// frame boundary (`AudioTransformOptions::end_on_nearest_frame`; an Opus pre-
// skip goes into Matroska as its CodecDelay, moving no stream).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/boundary/boundary_encode.h"
#include "media/boundary/first_picture_probe.h"
#include "media/boundary/picture_check.h"
#include "media/index/decode_contexts.h"
#include "media/copy/export_progress.h"
#include "media/copy/window_times.h"
#include "media/range/range_export_report.h"
#include "media/range/range_second_video.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/packet_watch.h"
#include "platform/files.h"

namespace veltrane::media::index {
struct SourceSession;
}

namespace veltrane::media::range {

// Told the name of a copied work file once its bytes are final, before its
// audit reads it, so that a caller may read them meanwhile (the delivery's
// digest); the name lasts until the export returns. The file becomes the
// output only when the export passes.
using FinishedWorkFile = std::function<void(const std::filesystem::path& work_file)>;

// The sentence refusing a range [first_frame, end_frame) that holds no frame
// (empty or reversed), the range called `what`; empty for a range that holds
// at least one.
std::optional<std::string> empty_frame_range_refusal(std::uint64_t first_frame, std::uint64_t end_frame,
                                                     std::string_view what = "frame range");

// What a range export is asked for: display frames [first_frame, end_frame)
// of `source` into `output`. An empty `streams` delivers every deliverable
// stream. With a `release` the output is a name the caller reserved: the
// passed export takes it only once released and while free; the caller keeps
// a failed export's name off its list, as it is then free or someone else's.
// A `written` work piece (an output that a later step of the caller's run
// rewrites) is written without the Matroska CRC-32 elements.
struct RangeExportRequest {
  std::string source{};
  std::string output{};
  std::uint64_t first_frame = 0;
  std::uint64_t end_frame = 0;
  copy::ExportProgress progress{};
  std::vector<std::uint64_t> streams{};
  boundary::VideoFadeRange fade{};
  // A smart render may start its copied middle at an H.264 recovery point.
  bool allow_recovery_start = false;
  FinishedWorkFile finished{};
  // Shown the last whole reading of the passed output, packet by packet, for
  // checks of that file after the export that need not read it again.
  ffmpeg::PacketWatch watch{};
  platform::ReleaseReservation release{};
  ffmpeg::WrittenFile written = ffmpeg::WrittenFile::delivered;
  // The output is a working file its caller writes on into the container it
  // delivers: a rotated picture's display matrix travels in its stream tag.
  // Otherwise the output is a Matroska file as delivered, which cannot record
  // that matrix: a rotated picture is refused before anything is written.
  bool working_copy = false;
  // How the caller's request leaves out a second video stream that a
  // re-encoded range cannot carry: the refusal's closing words.
  SecondVideoWayOut second_video_way_out{};
  // The source as its caller opened it already, before its own first read of
  // it (else the export opens it): a change since then fails the export.
  const index::SourceSession* session = nullptr;
  // How the range's coded audio ends (see copy::WindowAudioEnd): with its
  // pictures where no join after the export decides its last frame.
  copy::WindowAudioEnd audio_end = copy::WindowAudioEnd::overlapping;
  // The field coding of `source`, probed once by a caller that exports several
  // ranges of it; null: the export probes it for itself.
  const std::shared_future<boundary::SourceFieldCoding>* field_coding = nullptr;
  // Shown the source pictures a smart render's audit decodes, for a caller
  // whose later audits of the same source take them instead of decoding them again.
  boundary::SourcePictureSeen source_pictures{};
  // The source's decode contexts: a smart render's audit takes the copied runs
  // that decode as the source's without decoding them.
  index::AwaitedSourceContexts source_contexts{};
  // Given, once a smart render's output passed, the placed decode contexts
  // of its picture audit's reading (empty where that audit decoded whole):
  // a later file made of the same packets takes its audited pictures by them.
  index::AuditedReading audited_reading{};
};

// The export of `request`: passed, refused by its audit, or failed with its
// phase. A range without frames is refused before anything is opened.
RangeExportReport export_mkv_range(const RangeExportRequest& request);

}  // namespace veltrane::media::range
