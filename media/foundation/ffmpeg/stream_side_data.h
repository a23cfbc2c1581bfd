#pragma once
// Stream side data that must travel with a stream's codec parameters.
// FFmpeg 5.1 keeps it on AVStream (not in AVCodecParameters), and
// avcodec_parameters_copy does not carry it, so every copy of codec parameters
// goes through copy_stream_parameters.

struct AVStream;
struct AVDOVIDecoderConfigurationRecord;

namespace veltrane::media::ffmpeg {

// Copies the Dolby Vision configuration record, display matrix, mastering
// display and content light side data of `source` onto `destination`,
// replacing entries of those kinds. An entry too short for its structure is not
// copied. Returns 0 or a negative FFmpeg error.
int copy_stream_side_data(AVStream* destination, const AVStream* source);

// Only the Dolby Vision configuration record, under the same rules: for a
// stream whose other properties come from its own encoder.
int copy_dolby_vision_record(AVStream* destination, const AVStream* source);

// avcodec_parameters_copy followed by copy_stream_side_data.
int copy_stream_parameters(AVStream* destination, const AVStream* source);

// The stream's Dolby Vision configuration record, or null when it has none or
// the entry is shorter than the record.
const AVDOVIDecoderConfigurationRecord* dolby_vision_record(const AVStream* stream);

}  // namespace veltrane::media::ffmpeg
