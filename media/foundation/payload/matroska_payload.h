#pragma once
// The rules by which a source stream and its Matroska copy count as the same:
// the bytes a copied packet holds, whether an output codec is the Matroska
// form of the source codec, whether two codec configurations are the same,
// and how an attached picture becomes a Matroska attachment. Every audit
// compares through these, so they state exactly the normalisations the
// copies apply and nothing more.

#include <cstdint>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/rational.h>
}

struct AVCodecParameters;
struct AVPacket;
struct AVStream;

namespace veltrane::media::payload {

// Metadata key on a 24-bit PCM copy of a Dolby E ("dolby_e") or SMPTE 302M
// ("s302m") track.
inline constexpr const char* kBitstreamAudioOriginKey = "VELTRANE_BITSTREAM_AUDIO_ORIGIN";

// Largest attached picture stored as an attachment (64 MiB).
inline constexpr std::int64_t kMaxAttachedPictureBytes = 67108864;

// The bytes the Matroska copy of `packet` holds (its comparison form).
// HEVC packets are expected already prepared for the output's configuration.
std::vector<std::uint8_t> matroska_normalized_payload(const AVPacket* packet, const AVCodecParameters* parameters);
// The same bytes without a copy where the copy keeps the packet as it is: the
// packet's own bytes, else `storage` filled with the normalised form.
std::span<const std::uint8_t> matroska_payload_bytes(const AVPacket* packet, const AVCodecParameters* parameters,
                                                     std::vector<std::uint8_t>& storage);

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

// Matroska stores video, audio, subtitle and attachment streams; a copy leaves
// any other stream (MP4 chapter text tracks, timecode tracks, data) out.
bool matroska_stores_stream(const AVCodecParameters* parameters);

// A source packet that has no Matroska form and is left out of a copy: a
// 3GPP timed-text sample without text, which only marks a gap between cues.
bool matroska_drops_packet(const AVPacket* packet, const AVCodecParameters* parameters);

// Output parameters in Matroska form for subtitles: 3GPP timed text becomes
// plain UTF-8 text (S_TEXT/UTF8) without its style description.
void normalize_subtitle_parameters_for_matroska(AVCodecParameters* parameters);

// Rewrites a 3GPP timed-text packet of a source with `parameters` as its plain
// UTF-8 text; other packets are left alone. False when the packet cannot be
// made writable.
bool normalize_subtitle_packet_for_matroska(AVPacket* packet, const AVCodecParameters* parameters);

// The ticks of `time_base` by which FFmpeg's Matroska demuxer reads a track's
// packets earlier than they were written: an Opus track's pre-skip, stored as
// its CodecDelay, is subtracted from every block time on reading while the
// muxer writes the times it is given. 0 for every other track.
std::int64_t matroska_read_delay(const AVCodecParameters* parameters, AVRational time_base);

// Moves a packet of an Opus track with CodecDelay later by that delay before it
// is written to Matroska, so that it reads back with the times it was given.
void compensate_matroska_read_delay(AVPacket& packet, const AVStream* output);

// Makes `output` the Matroska form of the attached picture of `input` (an
// attachment when `copy_data`). True when ready or when `input` is no attached
// picture.
bool prepare_attached_artwork(AVStream* output, const AVStream* input, bool copy_data);

// Fills in a missing size of a PNG attached picture from its IHDR chunk.
void recover_artwork_dimensions(const AVStream* stream);

}  // namespace veltrane::media::payload
