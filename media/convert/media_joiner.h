#pragma once
// Joins compatible media files end to end without re-encoding: stream k of
// the output carries stream k of every input in list order, on one timeline,
// with the inputs' chapters and cover art. Matroska is written directly, into
// a work file beside the output, checked by reading it back, and moved over
// the output only when the check passed. Every other writable container is
// made by the container remux from a Matroska join into a reserved staging
// file beside the output (stem + ".veltrane-join-stage-" + count + ".mkv"),
// removed afterwards. Whatever stood at the output is left as it was by every
// failure.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media/convert/media_joiner_report.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/packet_watch.h"
#include "platform/files.h"

namespace veltrane::media::copy {
struct DeliveredPictureTimes;
}

namespace veltrane::media::convert {

// (phase, done, total).
using JoinProgress = std::function<void(const std::string& phase, std::uint64_t done, std::uint64_t total)>;

// The join's report: passed or refused after the output check, or failed with
// an error (a refusal before anything was written, or the packet-write failure
// with its place). For containers other than Matroska it holds the staging
// join's report and the remux's (a fixed refusal when the staging join failed). `progress` gets ("checking", i, n)
// before input i is tested, ("joining", i, n) before it is copied and
// ("checking-output", n, n) before the output is read back; it may be empty.
// With `validate` every packet of the output is read back and counted (by the
// remux's audit for other containers; the staging join is checked structurally).
// With a `release` a Matroska output is a name the caller reserved: the passed
// join takes it only once released and while free (other containers move over
// it as ever). A Matroska output that a later step rewrites is a work piece,
// written without the cluster checksums. Each input's audio frame straddling
// its video's end is left out where more than half of it lies past that end,
// except, with `last_audio_to_end`, the last input's: its audio runs to its end.
// A Matroska output's read-back is shown to `watch`. `picture_spans_us`, when
// it holds one entry per input, gives each input's pictures' own span in
// microseconds (0: unknown), which places the next input and ends the audio
// beside its video in place of its last picture's nominal duration.
// `picture_times`, when given, are the times of every input's pictures (of its
// first plain video stream) on the output, input after input: each picture
// takes its own, each input starts at its first picture's, and a container
// written from a Matroska stage gets them back from the remux. Without them,
// and without spans, the inputs' own pictures' times laid end to end stand
// (where each picture has a presentation time and the inputs' clocks meet on
// one), so that no picture is moved by the stage's milliseconds.
MediaJoinReport join_media_files(const std::vector<std::string>& inputs, const std::string& output,
                                 const JoinProgress& progress, bool validate,
                                 const platform::ReleaseReservation& release = {},
                                 ffmpeg::WrittenFile written = ffmpeg::WrittenFile::delivered,
                                 bool last_audio_to_end = false, const ffmpeg::PacketWatch& watch = {},
                                 const std::vector<std::int64_t>& picture_spans_us = {},
                                 const copy::DeliveredPictureTimes* picture_times = nullptr);

// A join refused with `error`: {"schema":"media-joiner-v1","status":"FAILED","error":"..."}.
MediaJoinReport join_failure(std::string_view error, std::string_view detail = {});

}  // namespace veltrane::media::convert
