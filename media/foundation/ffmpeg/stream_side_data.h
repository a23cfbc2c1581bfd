#pragma once
// Stream side data that must travel with a stream's codec parameters.
// FFmpeg 5.1 keeps it on AVStream (not in AVCodecParameters), and
// avcodec_parameters_copy does not carry it, so every copy of codec parameters
// goes through copy_stream_parameters.
//
// The display matrix (a picture shown rotated) is also kept in the stream tag
// VELTRANE_DISPLAY_MATRIX, since the Matroska muxer of FFmpeg 5.1 writes none:
// the working Matroska files carry it that way to the MP4 or MOV writer, which
// records it. No other container written here can record it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct AVFormatContext;
struct AVStream;
struct AVDOVIDecoderConfigurationRecord;

namespace veltrane::media::ffmpeg {

// Nine numbers as FFmpeg keeps them (16.16 and 2.30 fixed point).
using DisplayMatrix = std::array<std::int32_t, 9>;

// Copies the Dolby Vision configuration record, display matrix, mastering
// display and content light side data of `source` onto `destination`,
// replacing entries of those kinds. An entry too short for its structure is not
// copied. A display matrix (side data or tag) lands as both on `destination`.
// Returns 0 or a negative FFmpeg error.
int copy_stream_side_data(AVStream* destination, const AVStream* source);

// Only the Dolby Vision configuration record, under the same rules: for a
// stream whose other properties come from its own encoder.
int copy_dolby_vision_record(AVStream* destination, const AVStream* source);

// Only the display matrix, as side data and tag: for a stream whose pictures
// come from its own encoder but are shown as the source's were. Returns 0 or a
// negative FFmpeg error.
int carry_display_matrix(AVStream* destination, const AVStream* source);

// avcodec_parameters_copy followed by copy_stream_side_data.
int copy_stream_parameters(AVStream* destination, const AVStream* source);

// The stream's Dolby Vision configuration record, or null when it has none or
// the entry is shorter than the record.
const AVDOVIDecoderConfigurationRecord* dolby_vision_record(const AVStream* stream);

// The stream's display matrix from its side data, else from its tag; none
// when it has neither or it is the identity (an upright picture).
std::optional<DisplayMatrix> display_matrix(const AVStream* stream);

// The sentence refusing an output in `container` (its report word), which
// cannot record a display matrix, when a video stream of `input` (one of
// `listed`, when given and not empty) is shown rotated; empty otherwise. It
// ends with `way_out`: another container, or for a mode that writes only
// Matroska, the mode that keeps the rotation.
inline constexpr std::string_view kRecordingContainers = "choose an .mp4 or .mov output to keep the rotation";
std::string unrecorded_rotation(const AVFormatContext* input, std::string_view container,
                                const std::vector<std::uint64_t>* listed = nullptr,
                                std::string_view way_out = kRecordingContainers);

// Which video streams a Matroska-only mode delivers.
enum class DeliveredVideo { every_stream, best_stream };

// The same for the file at `input`, opened on its own, delivered by a mode
// that writes only Matroska; empty also when it cannot be opened, which the
// mode then reports in its own words.
std::string unrecorded_rotation_in_matroska(const std::filesystem::path& input, DeliveredVideo delivered,
                                            std::string_view way_out);

}  // namespace veltrane::media::ffmpeg
