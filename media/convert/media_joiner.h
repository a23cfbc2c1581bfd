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
//
// How the join and its remux place their streams: template, per-input timing
// rules (each input pinned by its first video stream), packet copy with
// parameter sets at each join (and, delivered as Matroska, at every H.264 key
// picture that would otherwise decode with another input's sets after a
// seek), audio laid back to back across each join with
// the straddling frame kept or left out so that it stays within half a frame of
// the pictures, output check; each input placed at its exact length where its
// pictures keep a constant rate, or at the span its caller gives (the edit
// export: each kept range's pictures' own span in the source, found before
// rendering by the window rule the ranges are cut with, since a Matroska range
// file keeps no duration of its last picture); other containers through a
// Matroska stage and the remux, which puts the delivered video back on its
// pictures' own times where its caller hands it their table
// (`copy/delivered_picture_times.h`, `DeliveredPictureTimes`: every delivered
// picture's time in its source's ticks, built once from the source's index or
// its packets, with the edit export's copied audio's first packets beside them
// where `copy::find_delivered_audio_starts` finds them among the source's
// packets, each kept at its own distance from the first picture, the last
// picture lasting what an MP4 or MOV source's sample table records for it,
// `copy::recorded_last_picture_duration`, which a remux of such a file follows
// too, and on its constant rate's exact grid where a clock of a millisecond or
// coarser rounded every time of it (`rate_grid_times`: 29.97 from Matroska's
// milliseconds on 1/30000; the remux builds such a table of its own for a
// stream without its caller's, the delivered-picture audit compares with the
// same times); the writer gives the k-th picture of its input in presentation
// order the k-th time, decode times from the same table; MP4 and MOV keep that
// clock as the track's timescale) and other streams tagged with their source's
// clock (`VELTRANE_SOURCE_TIME_BASE`, used only where it fits its stream,
// `copy/copy_attributes.h`) back on it: pictures on their grid (a millisecond
// clock divided onto the rate's exact grid), audio sample after sample (its
// first packet on the first picture or a whole priming frame before it, its
// partial last frame by the discard padding its Matroska writer stored: the
// range copies, the whole-file stage, the timed-text stage's remux and the
// join's stage (each input's, the next input following where its samples end)
// hand each packet over with the samples its source records it playing,
// `payload::recorded_played_samples`, and their `ffmpeg::MuxedOutput`, when it
// writes Matroska (a work file or a user's .mkv), marks it once,
// `payload::mark_partial_audio_frame`; `payload::audio_packet_us` and
// `audio_half_frame_us` count what a packet plays; into MP4 and MOV laid in
// whole frames, a packet that would sound more than half a frame late left out,
// `AudioClockRestore::lay_whole_frames`); MP4 and MOV from a work file placed
// by the table start with its first picture at 0, every stream moved alike; a
// remux into Matroska tags its streams with their source's clock; a join
// without its caller's table lays its inputs' own pictures' times end to end,
// an MP4 or MOV input's last picture lasting what its sample table gives it
// (`copy::recorded_last_picture_duration`, over `index::read_mp4_last_sample`),
// and reads its Matroska file back against that table,
// `misplaced_joined_pictures`; only an input whose pictures step by one rate
// takes a constant rate's exact span; an input whose pictures a millisecond
// cannot keep apart is refused before anything is written,
// `copy::undeliverable_picture_times`.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media/convert/media_joiner_report.h"
#include "media/copy/packet_copy.h"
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
// one), so that no picture is moved by the stage's milliseconds. With
// `times` source, a Matroska output keeps the first input at its own times
// (an MP4's first picture at 0 whatever its decode times, its audio priming
// before it), the later inputs following at their seams; other containers
// are written as ever.
MediaJoinReport join_media_files(const std::vector<std::string>& inputs, const std::string& output,
                                 const JoinProgress& progress, bool validate,
                                 const platform::ReleaseReservation& release = {},
                                 ffmpeg::WrittenFile written = ffmpeg::WrittenFile::delivered,
                                 bool last_audio_to_end = false, const ffmpeg::PacketWatch& watch = {},
                                 const std::vector<std::int64_t>& picture_spans_us = {},
                                 const copy::DeliveredPictureTimes* picture_times = nullptr,
                                 copy::CopiedTimes times = copy::CopiedTimes::from_zero);

// A join refused with `error`: {"schema":"media-joiner-v1","status":"FAILED","error":"..."}.
MediaJoinReport join_failure(std::string_view error, std::string_view detail = {});

}  // namespace veltrane::media::convert
