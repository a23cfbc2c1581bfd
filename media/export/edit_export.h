#pragma once
// The edit export: one source, the display-frame ranges the user removed, one
// destination file and one of four modes, rendered into one validated file
// that replaces the destination only when complete. Every failure comes back as
// a FAILED "edit-export-v1" report with the destination untouched.
//
// With verification on, a delivery of rendered ranges is first audited by
// `audit_delivered_pictures` ("delivered-picture-audit-v4": copied pictures
// bit-exact with their planned source pictures, decode times rising, each
// picture's step to the next the step its source picture takes in the source,
// seams included, and, where the delivery placed its pictures by their own
// times, each copied picture at its source picture's time less the removed time
// before it, to one tick of the delivered clock; decoded only in the windows
// around seams and re-encoded pictures of `media/index/picture_windows.h`) and
// by `audit_delivered_audio_span` ("delivered-audio-span-v1": every audio
// stream ends with its video, within half an audio frame, and coded audio
// played sample after sample never strays from its timestamps by more;
// `media/foundation/payload/audio_run.h`: coded audio ends at its last whole
// frame, Opus counted from its packets' table of contents). Where one range
// file goes on unchanged to the destination, the range's own last whole reading
// of it (the payload audit, or the smart render's picture windows) feeds both
// audits through a `PacketWatch` (`delivered_read_back.h`), as the joiner's
// validating read-back of the joined file does for several ranges; they read
// the file themselves only when that reading is not of the very file, unchanged
// and read to its end. The source pictures the ranges' own picture audits
// decoded are recorded by their digests (`source_picture_record.h`), those
// the plan tells the audit will compare and they lack are decoded beside the
// join, and the delivered pictures' audit decodes only what is still missing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/step_outcome.h"
#include "media/convert/mpegts_mux_options.h"
#include "media/range/range_export.h"
#include "media/export/edit_export_mode.h"
#include "media/export/edit_export_progress.h"
#include "media/export/edit_ranges.h"
#include "media/transcode/transform_options.h"

namespace veltrane::media::index {
struct SourceSession;
}

namespace veltrane::media::exporting {

// The closing words of the refusal of a second video stream beside
// re-encoded pictures, in the caller's own terms: told the streams the request
// asked for without it (empty when nothing else was asked for) and whether a
// keyframe copy of the same request, which copies every picture, keeps it.
// Empty words end the sentence without a way out.
using EditSecondVideoWayOut = std::function<std::string(const std::string& kept_streams, bool keyframe_copy_keeps)>;

// What an edit export is asked for. `removed` as the user gave them (any
// order, overlapping); an empty `selected` delivers every deliverable stream.
// `progress` may be empty; `validate` asks the container writers to read
// their output back. `finished`, when given, is told each copied range's work
// file once its bytes are final and before its audit reads it (see
// FinishedWorkFile), and a teletext delivery's file once the multiplexer
// passed it, before its teletext audit; the file becomes the output only if
// nothing after it rewrites it. With a `session` (a source its caller opened
// already, and counted its frames through) the export reads that open instead
// of opening `input`, and fails with "source changed during export" when the
// file changed since it was made. `second_video_way_out`, when given, closes
// the refusal of a second video stream (the range export's own words otherwise).
struct EditExportRequest {
  std::string input{};
  std::string output{};
  std::uint64_t frame_count = 0;
  std::vector<FrameRange> removed{};
  std::vector<std::uint64_t> selected{};
  EditExportMode mode = EditExportMode::smart_render;
  std::int64_t audio_offset_ms = 0;
  transcode::AudioTransformOptions audio{};
  transcode::VideoTransformOptions video{};
  convert::MpegTsMuxOptions ts_options{};
  std::vector<std::uint64_t> chapter_frames{};
  EditExportProgress progress{};
  bool validate = true;
  range::FinishedWorkFile finished{};
  const index::SourceSession* session = nullptr;
  EditSecondVideoWayOut second_video_way_out{};
  // Kept ranges rendered side by side at most; 0: as many as the usable cores
  // and the memory bound allow. The output's bytes are the same either way.
  std::uint32_t side_by_side_ranges = 0;
};

// The export of `request`: passed, or failed; its report is "edit-export-v1".
core::StepOutcome export_mkv_edits(const EditExportRequest& request);

// What the edit export refuses before it reads anything: an output that names
// one of `inputs` (the source, and a project or batch file that named it) or
// a folder, FIFO or device at a local destination (a network destination has
// its own check), or a container the exports do not write. Callers that read
// the source before the export (to count its frames) ask it first.
struct EditOutputRefusal {
  std::string reason;  // the FAILED report's reason
  std::string cause;   // the sentence naming the file and the way out; empty when the reason says it
};
std::optional<EditOutputRefusal> edit_output_refusal(std::initializer_list<std::filesystem::path> inputs,
                                                     const std::string& output);

}  // namespace veltrane::media::exporting
