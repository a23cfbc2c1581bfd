#pragma once
// Copying the time window of a frame range into Matroska without re-encoding,
// and auditing such a copy packet by packet against its source.

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "core/step_outcome.h"
#include "media/boundary/first_picture_probe.h"
#include "media/copy/export_progress.h"
#include "media/copy/window_times.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/packet_watch.h"

struct AVStream;

namespace veltrane::media::range {

struct TimedRangeExpectation;

// Copies the display frames [first_frame, end_frame) of the primary video, every
// audio and subtitle packet overlapping their window (text cues cut at its
// edges), the delivered attachments, covers as attachments and the overlapping
// chapters of `source` into a new Matroska file at `output`, timestamps
// starting at 0. A window must start on a random-access picture and must not
// keep a picture decoded after one it leaves out past its end (a B picture
// whose anchor follows the window): either is refused as an invalid range.
// An empty `streams` delivers every deliverable stream. The file
// is written beside `output` and moved over it only when complete: a failure
// leaves whatever stood there untouched. Returns "m11-timed-range-report-v1"
// or an error object.
std::string copy_mkv_timed_range(const std::string& source, const std::string& output, std::uint64_t first_frame,
                                 std::uint64_t end_frame, const copy::ExportProgress& progress,
                                 const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                 bool allow_recovery_start);
// The same copy as a value: passed with its report, or failed with its phase
// and FFmpeg code.
core::StepOutcome copy_mkv_timed_range_outcome(const std::string& source, const std::string& output,
                                               std::uint64_t first_frame, std::uint64_t end_frame,
                                               const copy::ExportProgress& progress,
                                               const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                               bool allow_recovery_start);

// The same copy without its final move: on success `muxed` holds the complete
// work file beside `output`, for a caller that audits it before publishing it;
// whatever stands at `output` is never touched. With `expected`, the copy
// files there what its audit must find, from its own reading of the source
// (see validate_mkv_timed_range_with). `audio_end` says how the window's
// coded audio ends (see copy::WindowAudioEnd). `field_coding`, when given, is
// the source's field coding already being probed (the copy labels its
// pictures by it); otherwise the copy probes it itself.
core::StepOutcome copy_mkv_timed_range_to_work(const std::string& source, const std::string& output,
                                               ffmpeg::MuxedOutput& muxed, std::uint64_t first_frame,
                                               std::uint64_t end_frame, const copy::ExportProgress& progress,
                                               const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                               bool allow_recovery_start, TimedRangeExpectation* expected = nullptr,
                                               copy::WindowAudioEnd audio_end = copy::WindowAudioEnd::overlapping,
                                               const std::shared_future<boundary::SourceFieldCoding>* field_coding =
                                                   nullptr);

// "m11-timed-range-validation-v1" of `output` against the window of `source`,
// with the arguments given to copy_mkv_timed_range; an error object when the
// audit cannot run. Memory does not grow with the window beyond one digest per
// video packet: other streams compare as the digest of their concatenation.
// The output's video is also decoded at both ends (VideoEdgeDecode, on the
// output's one reading);
// an output that does not play there counts one timing violation, as a read
// fault does. A window ending before an anchor some kept picture needs is an
// invalid range, as for the copy.
std::string validate_mkv_timed_range(const std::string& source, const std::string& output, std::uint64_t first_frame,
                                     std::uint64_t end_frame, const copy::ExportProgress& progress,
                                     const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                     bool allow_recovery_start);
// The same audit as a value: passed, refused by the audit, or failed to run.
core::StepOutcome validate_mkv_timed_range_outcome(const std::string& source, const std::string& output,
                                                   std::uint64_t first_frame, std::uint64_t end_frame,
                                                   const copy::ExportProgress& progress,
                                                   const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                                   bool allow_recovery_start);

// The same audit, taking the source's side from `expected` when the copy
// filled it for these arguments and it fits the output: then only the output
// is read (once, its video's ends decoded on the way). Otherwise, or without
// `expected`, the audit reads the source window itself. Same verdicts and
// texts either way. `watch` sees every packet of the output's reading and its
// end, for checks of the same file that need not read it again; `audio_end`
// as the copy was given it.
core::StepOutcome validate_mkv_timed_range_with(const std::string& source, const std::string& output,
                                                std::uint64_t first_frame, std::uint64_t end_frame,
                                                const copy::ExportProgress& progress,
                                                const std::vector<std::uint64_t>& streams, bool repeat_video_headers,
                                                bool allow_recovery_start, const TimedRangeExpectation* expected,
                                                const ffmpeg::PacketWatch& watch = {},
                                                copy::WindowAudioEnd audio_end = copy::WindowAudioEnd::overlapping);

// Payload lists compared entry by entry, or (`concatenate`) as one byte string
// each; with `allow_containment` the actual string may be a contiguous run of
// the expected one at most 65536 bytes shorter.
bool packet_payloads_equal(const std::vector<std::vector<std::uint8_t>>& expected,
                           const std::vector<std::vector<std::uint8_t>>& actual, bool concatenate,
                           bool allow_containment);

// A range output stream carries its source stream: codec (or its Matroska
// form), disposition, codec configuration and the title, language, filename
// and mimetype tags.
bool metadata_equal(const AVStream* source, const AVStream* output);

}  // namespace veltrane::media::range
