#pragma once
// The joiner's copy of every input's packets into the Matroska output
// (private to the joiner): retimed onto one timeline, decode timestamps kept
// rising across the joins, audio laid back to back across the joins with the
// frame straddling each join kept or left out so that it never drifts by more
// than half a frame, parameter sets repeated at each join; then the clocks drained, the
// trailer written and the work file closed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/convert/joiner_timing.h"
#include "media/convert/media_joiner.h"
#include "media/convert/media_joiner_report.h"
#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/stream_side_data.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct AVFormatContext;

namespace veltrane::media::ffmpeg {
class MuxedOutput;
}

namespace veltrane::media::copy {
class DeliveredPictureRetiming;
}

namespace veltrane::media::convert {

// What the steps after the output's set-up need of the template's stream at
// one output position. Kept apart so that the template file, whose demuxer
// may hold an index of every packet, is closed before the inputs are read:
// the join's memory must not grow with the length of its inputs.
struct TemplateStream {
  ffmpeg::CodecParametersHandle parameters;
  bool artwork = false;                // a cover picture (an attachment in the output)
  bool plain_video = false;            // video that is not a cover picture
  AVRational average_frame_rate{0, 0};
  std::vector<std::uint8_t> picture;   // a cover's attached picture
  std::optional<ffmpeg::DisplayMatrix> display_matrix;  // every input's stream shows its picture so
};

// One input as the checking phase left it.
struct JoinInput {
  std::string path;
  std::vector<unsigned> streams;  // the travelling streams; position k feeds output stream k
  InputTiming timing;
  // Its audio runs to its own end (the edit keeps its source's end): no frame
  // straddling its video's end is left out.
  bool audio_to_end = false;
};

struct JoinCounters {
  std::uint64_t packets_written = 0;
  std::uint64_t decode_timestamps_repaired = 0;
  std::uint64_t hevc_parameter_announcements = 0;
  std::uint64_t audio_overlap_packets_dropped = 0;
  std::vector<std::uint64_t> written_per_stream;  // with validation only
  // With validation only: per stream, where its written audio left a gap or
  // an overlap of more than half a frame (audio that is not laid back to back
  // in an input, or starts late in it); none for a stream without audio.
  std::vector<std::uint64_t> audio_breaks_per_stream;
  // With validation only: per stream, the largest drift of its written audio
  // from its samples within a run (0 where laid back to back; PCM keeps its times).
  std::vector<std::int64_t> audio_drift_per_stream;
};

// The report of a failed joining phase; FFmpeg's text for a negative
// `error`, else an empty "ffmpeg_error".
JoinerReport packet_write_failure_report(const JoinFailureContext& context, int error);

// Copies every input into `output`, whose header is written and whose stream
// k was made from `template_streams[k]`; then drains the clocks, writes the
// trailer and closes the work file. Nothing on success (`counters` filled),
// else the failure report. With `pictures` (every input added), each input's
// first plain video stream takes the delivered pictures' times, from where
// the first input's first picture lands, and each input starts where its
// first picture's time says. Every packet is handed over to `output` with
// the samples its source records it playing: in the Matroska output an
// input's last, partial AAC frame keeps its length as discard padding, and
// the next input's audio follows where its samples end. The inputs are
// opened up to `opened_ahead` ahead of the one being copied. With
// `hold_parameter_sets`, every H.264 key picture decodes from where a player
// starts (boundary::HeldParameterSets): for a file delivered as it is.
std::optional<JoinerReport> join_packets(ffmpeg::MuxedOutput& output,
                                         const std::vector<TemplateStream>& template_streams,
                                         const std::vector<JoinInput>& inputs, std::int64_t first_offset_us,
                                         bool validate, const JoinProgress& progress, JoinCounters& counters,
                                         const copy::DeliveredPictureRetiming* pictures = nullptr,
                                         std::size_t opened_ahead = 1, bool hold_parameter_sets = false);

}  // namespace veltrane::media::convert
