#pragma once
// The joiner's check of its written Matroska file (private to the joiner):
// the stream count always, and with validation every packet read back and
// counted per stream against what was written.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/convert/media_joiner_report.h"
#include "media/foundation/ffmpeg/packet_watch.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

namespace veltrane::media::copy {
struct DeliveredPictureTimes;
}

namespace veltrane::media::convert {

struct JoinCounters;

// What output stream k was made from.
struct PlannedStream {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec = AV_CODEC_ID_NONE;
  bool attachment_like = false;  // an attachment or a cover picture: no packets in the file
};

struct JoinOutputCheck {
  bool structural = false;
  bool readback = false;
  std::uint64_t packets_read = 0;
  std::uint64_t packet_count_mismatches = 0;
  int validation_read_error = 0;
  bool corrupt_packet = false;
  std::int64_t audio_drift_us = 0;              // the largest, of any audio stream, with its sign
  bool audio_drifted = false;                   // beyond its timestamps' rounding
  std::uint64_t audio_break_mismatches = 0;     // streams whose gaps are not those written
  unsigned chapters = 0;
  // Pictures of the first video stream shown elsewhere than their input's
  // own time after the inputs before it (see `misplaced_joined_pictures`).
  std::uint64_t picture_time_mismatches = 0;
};

// Opens `written` again (its stream count must be the plan's) and, with
// `validate`, reads every packet back: the file's streams other than
// attachments and covers map in order onto the planned streams that carry
// packets, and each must read back as many packets as `written_per_stream`
// says were written (one count per planned stream). Each audio stream must
// also be heard as written: its gaps and overlaps of more than half a frame
// those `written_audio_breaks` counts (none where the list stops short), and
// elsewhere its timestamps off its samples by no more than their rounding
// beyond what `written_audio_drift` says was written. The reading is shown
// to `watch`, packet by packet, for the checks after the join.
JoinOutputCheck check_joined_output(const std::filesystem::path& written, const std::vector<PlannedStream>& plan,
                                    bool validate, const std::vector<std::uint64_t>& written_per_stream,
                                    const std::vector<std::uint64_t>& written_audio_breaks = {},
                                    const std::vector<std::int64_t>& written_audio_drift = {},
                                    const ffmpeg::PacketWatch& watch = {});

// The written file's pictures (of its first plain video stream, by their
// shown times) that are not at `expected`'s times, each measured from the
// first picture: every input's pictures at their own times after the spans
// of the inputs before it. A picture off by more than one tick of the
// written clock, one on the time of the picture before it, and each picture
// missing or beyond the expected count counts; a file that cannot be read
// counts every expected picture.
std::uint64_t misplaced_joined_pictures(const std::filesystem::path& written,
                                        const copy::DeliveredPictureTimes& expected);

// PASSED when the structure holds, no picture is misplaced and, with
// validation, the readback holds too.
bool join_check_passed(const JoinOutputCheck& check, bool validate);

// The report of a join that reached its output check.
JoinerReport joiner_report(const JoinOutputCheck& check, bool validate, std::uint64_t inputs, std::uint64_t streams,
                           std::uint64_t chapter_tracks_converted, const JoinCounters& counters);

}  // namespace veltrane::media::convert
