#pragma once
// Copies the compressed streams of one file into the container its output
// path's extension names, with the fix-ups that container needs, the
// requested container metadata and chapters, and (when asked) a read-back
// audit. The answer is the "container-remux-v1" report as a value.
//
// What it does for its targets: subtitle text re-encoded for the target, HEVC
// as "hvc1" in MP4/MOV, inputs read with FFmpeg's presentation times for the
// reordered pictures a program stream or an AVI's MPEG-4 leaves without one
// (`copy::open_source`, as the joiner reads them), attachments and covers kept
// in Matroska (a cover in MP4 too; the MOV muxer writes none) and left out of
// other containers and counted, MPEG-4 Part 2 into program and transport
// streams with its video object layer header in front of every key picture,
// decode times repaired, metadata and chapters, a read-back audit that a
// transport stream runs on a second thread behind the writer.
//
// Two modes: a whole-file remux (no stream list) copies every stream the
// target can hold; a broadcast copy (a stream list, possibly empty for every
// stream) copies the listed streams into a new MPEG transport stream with
// their timestamps untouched.
//
// The file is written as a work file beside the output and moved over it only
// when the report passed; every failure removes the work file alone, so
// whatever stood at the output is left as it was. An output its caller holds
// as a reserved empty file comes with `release`: the name is given up right
// before the move, which then only takes it while it is free
// (MuxedOutput::publish_released).
//
// A source's timecode travels as its video stream's "timecode" tag and the
// file's, never as a copied timecode track: the MOV and MP4 muxers write
// their tracks from the tags. `timecodes` replace the file's tag when it has
// one and the tag of every video stream that has one (an edit's first kept
// picture).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/convert/container_chapter.h"
#include "media/convert/container_remux_report.h"
#include "media/convert/mpegts_mux_options.h"
#include "media/convert/output_container.h"
#include "media/convert/output_target.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/foundation/ffmpeg/stream_timecode.h"
#include "platform/files.h"

namespace veltrane::media::copy {
class SourceGuard;
struct DeliveredPictureTimes;
}

namespace veltrane::media::convert {

using MetadataPairs = std::vector<std::pair<std::string, std::string>>;

// `original`, where given, is the file a staged input was made from: asked
// with the input itself right before the output is published.
//
// `picture_times`, where given, are the times of the pictures of the input's
// first plain video stream (an engine's work file that lost its source's ticks
// to Matroska's milliseconds): its k-th picture in presentation order is
// written at the k-th time, from where the input shows its first picture, on
// the table's clock (MP4 and MOV keep it as the track's timescale; a transport
// stream's 90 kHz and Matroska's millisecond round it once). Refused when the
// input's pictures are not as many as the table's.

// Called once the remux has read its input to the end and closed it, before
// the trailer and the read-back: from then on the input may go.
using RemuxInputClosed = std::function<void()>;

ContainerRemuxReport remux_media_container(const std::string& input, const std::string& output,
                                           const MpegTsMuxOptions& options, const MetadataPairs& metadata,
                                           const std::vector<std::int64_t>& extra_chapter_us,
                                           const std::vector<ContainerChapter>* chapters, bool in_band_parameter_sets,
                                           bool validate, const std::vector<std::uint64_t>* selected_streams,
                                           const RemuxInputClosed& input_closed = {},
                                           const platform::ReleaseReservation& release = {},
                                           const ffmpeg::DeliveredTimecodes& timecodes = {},
                                           const copy::SourceGuard* original = nullptr,
                                           const copy::DeliveredPictureTimes* picture_times = nullptr,
                                           ffmpeg::WrittenFile written = ffmpeg::WrittenFile::delivered);

// The same into a file its caller reserved and keeps (written in place,
// emptied but never removed on failure).
ContainerRemuxReport remux_media_container(const std::string& input, const ReservedOutputFile& output,
                                           const MpegTsMuxOptions& options, const MetadataPairs& metadata,
                                           const std::vector<std::int64_t>& extra_chapter_us,
                                           const std::vector<ContainerChapter>* chapters, bool in_band_parameter_sets,
                                           bool validate, const std::vector<std::uint64_t>* selected_streams,
                                           const ffmpeg::DeliveredTimecodes& timecodes = {},
                                           const copy::DeliveredPictureTimes* picture_times = nullptr);

// The muxer options of a remux, in the order they are set: the
// transport-stream settings for MPEG-TS and REC, nothing else.
MuxOptionList remux_muxer_options(OutputContainer container, bool m2ts, const MpegTsMuxOptions& options);

// True when the remux puts the movie box of its output in front of the media
// data once written (put_movie_in_front): MP4 and MOV outside network
// destinations, where moving it may rewrite the whole file once more, which a
// share makes slow.
bool remux_puts_movie_in_front(OutputContainer container, bool network_destination);

}  // namespace veltrane::media::convert
