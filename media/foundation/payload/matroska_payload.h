#pragma once
// The rules by which a source stream and its Matroska copy count as the same:
// the bytes a copied packet holds, whether an output codec is the Matroska
// form of the source codec, whether two codec configurations are the same,
// and how an attached picture becomes a Matroska attachment. Every audit
// compares through these, so they state exactly the normalisations the
// copies apply and nothing more.

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVCodecParameters;
struct AVPacket;
struct AVStream;

namespace veltrane::media {

// Metadata key on a 24-bit PCM copy of a Dolby E ("dolby_e") or SMPTE 302M
// ("s302m") track.
inline constexpr const char* kBitstreamAudioOriginKey = "VELTRANE_BITSTREAM_AUDIO_ORIGIN";

// Largest attached picture stored as an attachment (64 MiB).
inline constexpr std::int64_t kMaxAttachedPictureBytes = 67108864;

// The bytes the Matroska copy of `packet` holds (its comparison form).
// HEVC packets are expected already prepared for the output's configuration.
std::vector<std::uint8_t> matroska_normalized_payload(const AVPacket* packet, const AVCodecParameters* parameters);

// The output codec is the source codec or its Matroska form.
bool matroska_codec_equivalent(const AVCodecParameters* source, const AVCodecParameters* output);

// Both streams carry the same codec configuration. An HEVC source configured
// by Annex-B parameter sets matches the hvcC record its copy was given.
bool matroska_extradata_equivalent(const AVCodecParameters* a, const AVCodecParameters* b);

// Gives an HEVC stream configured by Annex-B parameter sets (transport
// streams) the hvcC record Matroska stores, so that its copied packets are
// framed with length fields before the muxer sees them. False when those
// parameter sets do not read; other streams are left alone.
bool normalize_hevc_parameters_for_matroska(AVCodecParameters* parameters);

// A PCM S24LE stream that was Dolby E or SMPTE 302M at the source; the source
// codec id is stored through `codec` when given.
bool bitstream_audio_origin(const AVStream* stream, AVCodecID* codec);

// Makes `output` the Matroska form of the attached picture of `input` (an
// attachment when `copy_data`). True when ready or when `input` is no attached
// picture.
bool prepare_attached_artwork(AVStream* output, const AVStream* input, bool copy_data);

// Fills in a missing size of a PNG attached picture from its IHDR chunk.
void recover_artwork_dimensions(const AVStream* stream);

}  // namespace veltrane::media
