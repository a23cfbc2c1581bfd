/*
 * Carries what FFmpeg keeps beside a stream's codec parameters from one stream to another, and
 * words the refusal when an output cannot record a rotation. The copy functions share one table of
 * side data kinds and one routine that copies a single kind. The display matrix is stored twice,
 * as side data and as a text tag; reading takes the side data first and falls back to the tag. The
 * refusal uses that same reading, so a rotation known from the tag alone counts too.
 */
#include "media/foundation/ffmpeg/stream_side_data.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "media/foundation/ffmpeg/ffmpeg_handles.h"
#include "media/foundation/ffmpeg/local_file.h"
#include "media/foundation/ffmpeg/stream_choice.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/mastering_display_metadata.h>
}

namespace veltrane::media::ffmpeg {
namespace {

// An entry shorter than `minimum_size` is treated as absent; a longer one is copied whole, extra
// bytes included.
struct CarriedSideData {
  AVPacketSideDataType type;
  std::size_t minimum_size;
};

// The Dolby Vision record comes first: copy_dolby_vision_record takes it alone.
constexpr CarriedSideData kCarried[] = {
    {AV_PKT_DATA_DOVI_CONF, sizeof(AVDOVIDecoderConfigurationRecord)},
    {AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)},
    {AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata)},
    {AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)},
};

constexpr const char* kDisplayMatrixKey = "VELTRANE_DISPLAY_MATRIX";
// 1 << 16 is 1.0 in 16.16 and 1 << 30 is 1.0 in 2.30, the format of the third column.
// display_matrix compares exactly, so a matrix one unit away is still reported.
constexpr DisplayMatrix kIdentity = {1 << 16, 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 30};

// Accepts exactly nine integers separated by white space. A missing number, one outside 32 bits or
// anything after the ninth gives none, so a damaged tag never yields half a matrix.
std::optional<DisplayMatrix> tagged_matrix(const AVStream* stream) {
  const AVDictionaryEntry* entry = av_dict_get(stream->metadata, kDisplayMatrixKey, nullptr, 0);
  if (entry == nullptr || entry->value == nullptr) return std::nullopt;
  std::istringstream text(entry->value);
  DisplayMatrix matrix{};
  for (std::int32_t& value : matrix) {
    if (!(text >> value)) return std::nullopt;
  }
  std::string rest;
  if (text >> rest) return std::nullopt;
  return matrix;
}

int copy_side_data_kind(AVStream* destination, const AVStream* source, const CarriedSideData& kind) {
  std::size_t size = 0;
  const std::uint8_t* data = av_stream_get_side_data(source, kind.type, &size);
  // An absent or short entry is a success, and leaves the destination's own entry of that kind in
  // place.
  if (data == nullptr || size < kind.minimum_size) return 0;
  // The destination stream owns the new buffer, which takes the place of an earlier entry of this
  // kind.
  std::uint8_t* copy = av_stream_new_side_data(destination, kind.type, size);
  if (copy == nullptr) return AVERROR(ENOMEM);
  std::memcpy(copy, data, size);
  return 0;
}

}  // namespace

int carry_display_matrix(AVStream* destination, const AVStream* source) {
  if (destination == nullptr || source == nullptr) return AVERROR(EINVAL);
  const std::optional<DisplayMatrix> matrix = display_matrix(source);
  // Without a matrix, or with the identity, neither side data nor tag of the destination is
  // touched.
  if (!matrix) return 0;
  std::size_t size = 0;
  // Full-size side data already on the destination stays. Called from copy_stream_side_data, that
  // is the source's own entry if it had one; the write below serves a matrix that came from the
  // source's tag.
  if (av_stream_get_side_data(destination, AV_PKT_DATA_DISPLAYMATRIX, &size) == nullptr ||
      size < sizeof(DisplayMatrix)) {
    std::uint8_t* data = av_stream_new_side_data(destination, AV_PKT_DATA_DISPLAYMATRIX, sizeof(DisplayMatrix));
    if (data == nullptr) return AVERROR(ENOMEM);
    std::memcpy(data, matrix->data(), sizeof(DisplayMatrix));
  }
  // Nine decimals with single spaces, the form tagged_matrix reads back. A quarter turn may read
  // "0 65536 0 -65536 0 0 0 0 1073741824".
  std::string text;
  for (const std::int32_t value : *matrix) {
    if (!text.empty()) text += ' ';
    text += std::to_string(value);
  }
  return av_dict_set(&destination->metadata, kDisplayMatrixKey, text.c_str(), 0);
}

int copy_stream_side_data(AVStream* destination, const AVStream* source) {
  if (destination == nullptr || source == nullptr) return AVERROR(EINVAL);
  // The first failure ends the loop; kinds copied before it stay on the destination.
  for (const CarriedSideData& kind : kCarried) {
    if (const int status = copy_side_data_kind(destination, source, kind); status < 0) return status;
  }
  return carry_display_matrix(destination, source);
}

int copy_dolby_vision_record(AVStream* destination, const AVStream* source) {
  if (destination == nullptr || source == nullptr) return AVERROR(EINVAL);
  return copy_side_data_kind(destination, source, kCarried[0]);
}

int copy_stream_parameters(AVStream* destination, const AVStream* source) {
  if (destination == nullptr || source == nullptr) return AVERROR(EINVAL);
  if (const int status = avcodec_parameters_copy(destination->codecpar, source->codecpar); status < 0) {
    return status;
  }
  return copy_stream_side_data(destination, source);
}

// The pointer leads into the stream's own side data, so it must not be freed or used after that
// entry is replaced or the stream is gone.
const AVDOVIDecoderConfigurationRecord* dolby_vision_record(const AVStream* stream) {
  if (stream == nullptr) return nullptr;
  std::size_t size = 0;
  const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DOVI_CONF, &size);
  if (data == nullptr || size < sizeof(AVDOVIDecoderConfigurationRecord)) return nullptr;
  return reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(data);
}

std::optional<DisplayMatrix> display_matrix(const AVStream* stream) {
  if (stream == nullptr) return std::nullopt;
  std::size_t size = 0;
  const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  std::optional<DisplayMatrix> matrix;
  // Side data of full size wins over the tag, even where the two differ.
  if (data != nullptr && size >= sizeof(DisplayMatrix)) {
    matrix.emplace();
    std::memcpy(matrix->data(), data, sizeof(DisplayMatrix));
  } else {
    matrix = tagged_matrix(stream);
  }
  // An identity in the side data ends here as none, without a look at the tag.
  if (matrix && *matrix == kIdentity) return std::nullopt;
  return matrix;
}

std::string unrecorded_rotation(const AVFormatContext* input, std::string_view container,
                                const std::vector<std::uint64_t>* listed, std::string_view way_out) {
  if (input == nullptr) return {};
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      continue;
    }
    // A null or empty list stands for all video streams, so an empty one does not mean that
    // nothing is delivered.
    if (listed != nullptr && !listed->empty() && std::find(listed->begin(), listed->end(), i) == listed->end()) {
      continue;
    }
    const std::optional<DisplayMatrix> matrix = display_matrix(stream);
    // The first rotated stream decides the answer; later ones are not named.
    if (!matrix) continue;
    const double degrees = av_display_rotation_get(matrix->data());
    std::ostringstream angle;
    // av_display_rotation_get gives NaN for a singular matrix, printed here as 0. Other angles are
    // rounded to hundredths: 89.996 becomes 90.
    angle << (std::isnan(degrees) ? 0.0 : std::round(degrees * 100.0) / 100.0);
    return "video stream " + std::to_string(i) + " is shown rotated by " + angle.str() +
           " degrees (its display matrix), which a " + std::string(container) +
           " file written here cannot record; " + std::string(way_out);
  }
  return {};
}

std::string unrecorded_rotation_in_matroska(const std::filesystem::path& input, DeliveredVideo delivered,
                                            std::string_view way_out) {
  FormatInputHandle probed;
  if (open_local_input_with_streams(probed, input) < 0) return {};
  std::vector<std::uint64_t> listed;
  // For every_stream the list stays empty, which unrecorded_rotation takes as no restriction.
  if (delivered == DeliveredVideo::best_stream) {
    const int best = best_video_stream(probed.get());
    if (best < 0) return {};
    listed.push_back(static_cast<std::uint64_t>(best));
  }
  return unrecorded_rotation(probed.get(), "matroska", &listed, way_out);
}

}  // namespace veltrane::media::ffmpeg
