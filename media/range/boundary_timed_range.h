#pragma once
// The final Matroska file of a smart-rendered range: a separately rendered
// video-only file (the boundary video) in place of the source's primary video,
// muxed with every other delivered stream of the source's time window, and the
// audit of that file against its two inputs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/step_outcome.h"
#include "media/copy/export_progress.h"
#include "media/copy/window_times.h"
#include "media/foundation/ffmpeg/muxed_output.h"

struct AVCodecParameters;
struct AVPacket;
struct AVStream;

namespace veltrane::media::range {

// Up to this many frames the audit of a mux compares every payload; above, the
// streaming form of each stream's payloads.
inline constexpr std::uint64_t kCompletePayloadAuditFrames = 512;

// The streaming form of one stream's payloads: packet count, byte count and
// FNV-1a 64 of the payloads joined end to end.
struct PayloadAudit {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t hash = 0xcbf29ce484222325ull;

  // Adds the packet's Matroska-normalised payload (its bytes when `parameters`
  // is null).
  void add(const AVPacket* packet, const AVCodecParameters* parameters);
  // Adds bytes taken as they are.
  void add_bytes(const std::uint8_t* data, std::size_t size);
  friend bool operator==(const PayloadAudit&, const PayloadAudit&) = default;
};

// The rendered video as the mux handed it to the muxer, read once: each
// payload as the output's video must hold it (up to
// kCompletePayloadAuditFrames frames every payload, always the streaming
// form), HEVC presentation times, and where it starts. The audit of the mux's
// output compares the output's video with it instead of reading the rendered
// file again.
struct RenderedVideoRecord {
  int codec_id = 0;  // AVCodecID of the rendered video
  bool complete = false;
  PayloadAudit audit;
  std::vector<std::vector<std::uint8_t>> payloads;  // complete: every payload in order
  AVRational time_base{0, 1};
  std::vector<std::int64_t> hevc_pts;  // HEVC: presentation times in `time_base`
  std::optional<std::int64_t> start_us;  // the first presentation time, in microseconds
};

// Muxes the video of `boundary_video` with the audio, subtitles, attachments,
// covers, container tags and overlapping chapters of the window of display
// frames [first_frame, end_frame) of `source` into a new Matroska file at
// `output`. Audio and subtitles keep their timing relative to a timeline that
// starts at the earlier of the window start and the first audio; the boundary
// video is moved so that its first frame lands at the window start on that
// timeline. The file is written beside `output` and moved over it only when
// complete: a failure leaves whatever stood there untouched. Returns
// "boundary-timed-mux-report-v1" or an error object.
std::string mux_mkv_boundary_timed_range(const std::string& source, const std::string& boundary_video,
                                         const std::string& output, std::uint64_t first_frame, std::uint64_t end_frame,
                                         const copy::ExportProgress& progress,
                                         const std::vector<std::uint64_t>& streams);
// The same mux as a value: passed, or failed with its phase.
// `audio_end` says how the window's coded audio ends (see copy::WindowAudioEnd);
// `converted_rate`, when set, is the rate the boundary video was converted to,
// which the video stream then carries instead of the source's.
core::StepOutcome mux_mkv_boundary_timed_range_outcome(
    const std::string& source, const std::string& boundary_video, const std::string& output, std::uint64_t first_frame,
    std::uint64_t end_frame, const copy::ExportProgress& progress, const std::vector<std::uint64_t>& streams,
    copy::WindowAudioEnd audio_end = copy::WindowAudioEnd::overlapping, AVRational converted_rate = {0, 1});

// The same mux without its final move: on success `muxed` holds the complete
// work file beside `output`, for a caller that audits it before publishing it;
// whatever stands at `output` is never touched. A non-null `fed` receives
// the record of the rendered video handed to the muxer; `read`, when set, is
// shown each video packet of `boundary_video` as read, before the mux changes
// it, so that another audit of that file needs no reading of its own.
using RenderedPacketReader = std::function<void(const AVStream& stream, const AVPacket& packet)>;
core::StepOutcome mux_mkv_boundary_timed_range_to_work(
    const std::string& source, const std::string& boundary_video, const std::string& output, ffmpeg::MuxedOutput& muxed,
    std::uint64_t first_frame, std::uint64_t end_frame, const copy::ExportProgress& progress,
    const std::vector<std::uint64_t>& streams, copy::WindowAudioEnd audio_end = copy::WindowAudioEnd::overlapping,
    RenderedVideoRecord* fed = nullptr, const RenderedPacketReader& read = {});

// "boundary-timed-validation-v1" of a file written by
// mux_mkv_boundary_timed_range, with the same arguments; an error object when
// the audit cannot run. Ranges of up to 512 frames compare every payload
// ("complete"); longer ones packet counts, byte counts and hashes per stream
// ("streaming-hash"), so memory does not grow with the window.
std::string validate_mkv_boundary_timed_range(const std::string& source, const std::string& boundary_video,
                                              const std::string& output, std::uint64_t first_frame,
                                              std::uint64_t end_frame, const copy::ExportProgress& progress,
                                              const std::vector<std::uint64_t>& streams);
// The same audit as a value: passed, refused by the audit, or failed to run;
// `audio_end` as the mux was given it. With `fed`, the mux's record of the
// rendered video stands for `boundary_video`, which is then not read.
core::StepOutcome validate_mkv_boundary_timed_range_outcome(
    const std::string& source, const std::string& boundary_video, const std::string& output, std::uint64_t first_frame,
    std::uint64_t end_frame, const copy::ExportProgress& progress, const std::vector<std::uint64_t>& streams,
    copy::WindowAudioEnd audio_end = copy::WindowAudioEnd::overlapping, const RenderedVideoRecord* fed = nullptr);

}  // namespace veltrane::media::range
