#pragma once
// The whole-file and selected-stream exports into any container, without
// re-encoding. Matroska is written directly by the audited whole-file copy;
// every other container is reached in two audited steps: a Matroska stage
// beside the output, then the container remux (or, for an elementary output,
// the demultiplex) from that stage. LATM/LOAS audio and MP4 timed text are
// normalised first through their staged inputs. A transport-stream output of
// a source that carries DVB teletext, which Matroska cannot store, goes
// straight to the remux.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/convert/container_export_report.h"
#include "media/copy/delivered_picture_times.h"
#include "media/convert/mpegts_mux_options.h"

namespace veltrane::media::convert {

// Whether the exports write `container`: every one of the extension table
// but MXF, whose muxer takes neither the millisecond video clock of the
// Matroska stage nor a file without a video stream first.
bool export_writes(OutputContainer container);

// The sentence refusing an output whose container the exports cannot write
// (FFmpeg's muxer would refuse it at the header, after the work), naming the
// file and the containers they write; none for any other output.
std::optional<std::string> unwritten_container_refusal(const std::string& output);

// The route the export took with the reports of its steps, or its refusal.
// `options` and `validate` reach the remux only.
ContainerExportReport export_media(const std::string& input, const std::string& output, const MpegTsMuxOptions& options,
                                   bool validate);

// The same for the listed source streams. The delivered video keeps its
// pictures' own times through the Matroska stage: `picture_times` where the
// caller knows them (a range stage cut from a source, whose index holds
// them), else its packets' own, read from the input before the stage.
ContainerExportReport export_media_selected_streams(const std::string& input, const std::string& output,
                                                    const std::vector<std::uint64_t>& streams,
                                                    const MpegTsMuxOptions& options, bool validate,
                                                    const copy::DeliveredPictureTimes* picture_times = nullptr);

// The refusal of the first listed stream of `input` (every stream for an
// empty list; artwork and DVB teletext aside, which have deliveries of their
// own) that the container of `output` cannot carry once the stream is copied
// into a Matroska working file, as the selected-stream export of such a copy
// refuses it: checked before the working file is made. For an elementary
// output, the refusal of a name beside it that the demultiplex of the
// working copy would derive and that is taken (taken_elementary_sibling).
// None when each is carried and every name free, for a Matroska output, or
// when the input does not open.
std::optional<std::string> uncarried_working_copy_stream(const std::filesystem::path& input, const std::string& output,
                                                         const std::vector<std::uint64_t>& streams,
                                                         const MpegTsMuxOptions& options);

// True when a listed stream of `input` (every stream for an empty list;
// indexes past the last stream ignored) is DVB teletext; false also when the
// input cannot be opened or its streams read.
bool retained_teletext(const std::string& input, const std::vector<std::uint64_t>& streams);

}  // namespace veltrane::media::convert
