#pragma once
// Whether an H.264 or HEVC stream keeps one set of parameter sets over all its
// samples. Such a stream goes into MP4 and MOV with its sets in the sample
// description ("avc1", "hvc1"), the form every player reads; a stream whose
// sets change is muxed with them inside the samples, since the MP4 muxer
// writes one description for the whole track, and then given one description
// per run of sets (sample_description_runs.h).

#include <filesystem>

#include "media/convert/output_container.h"

struct AVFormatContext;

namespace veltrane::media::convert {

// Reads every packet of `input` (opened with its stream information, not yet
// read) and answers for its stream `stream`: true when a sample or a packet's
// new configuration holds an SPS, PPS or (HEVC) VPS that the stream's
// configuration lacks or holds with other contents, or when a sample does not
// parse or the file does not read to its end (the in-band form decodes either
// way). False for any other codec or stream.
bool video_parameter_sets_change(AVFormatContext* input, int stream);

// Whether a copy of the file at `path` into `container` keeps its video's
// parameter sets inside the samples: only into MP4 and MOV, and only when
// they change within its best video stream (a re-encoded head before copied
// pictures, files joined). A file that does not open keeps them out of band.
bool parameter_sets_in_band(OutputContainer container, const std::filesystem::path& path);

}  // namespace veltrane::media::convert
