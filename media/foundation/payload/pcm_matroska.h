#pragma once
// PCM DVD and PCM Blu-ray into plain big-endian PCM for Matroska, and back to
// exact Blu-ray packets. Blu-ray packets carry a 4-byte header and their
// channels in a coded order with a padding channel when the count is odd; the
// conversion is lossless or refused, never approximated. Dolby E and SMPTE
// 302M streams get their Matroska parameters (24-bit little-endian PCM) here
// too.

#include <cstdint>
#include <vector>

struct AVCodecParameters;
struct AVPacket;
struct AVStream;

namespace veltrane::media::payload {

// Stream metadata written on the Matroska copy of a Blu-ray track: the
// source's bits per sample and its channel assignment code.
inline constexpr const char* kPcmBlurayBitsKey = "VELTRANE_PCM_BLURAY";
inline constexpr const char* kPcmBlurayLayoutKey = "VELTRANE_PCM_BLURAY_LAYOUT";

// Turns the parameters of a copied stream into their Matroska form. False when
// the stream cannot be stored losslessly (then nothing changed).
bool normalize_pcm_parameters_for_matroska(AVCodecParameters* parameters);

// Replaces a PCM DVD or Blu-ray packet by its Matroska payload; other codecs
// pass untouched. `source` are the source stream's parameters.
bool normalize_pcm_packet_for_matroska(AVPacket* packet, const AVCodecParameters* source);

// Canonical-order big-endian PCM of one Blu-ray packet; empty when the stream
// is not losslessly normalisable or the packet does not match it.
std::vector<std::uint8_t> normalized_pcm_bluray_payload(const AVPacket* packet, const AVCodecParameters* source);

// Canonical position of each coded channel (-1 for padding); empty for a code
// without map.
std::vector<int> pcm_bluray_coded_to_canonical(int code);

// True for anything that is not PCM Blu-ray; a Blu-ray stream must have 16 or
// 24 bits, a native layout of the Blu-ray table and 48, 96 or 192 kHz.
bool pcm_bluray_is_losslessly_normalizable(const AVCodecParameters* parameters);

// Records on `output` what the Blu-ray track `input` was.
void mark_pcm_bluray_origin(AVStream* output, const AVStream* input);

// Reads the record back from a PCM S16BE/S24BE stream.
bool pcm_bluray_origin(const AVStream* stream, int* bits, int* code);

// Sets the native layout of a channel assignment code.
bool set_pcm_bluray_channel_layout(AVCodecParameters* parameters, int code);

// Rebuilds the Blu-ray packet of a Matroska PCM packet. `code` 0 derives the
// assignment from the layout.
bool restore_pcm_bluray_packet(AVPacket* packet, const AVCodecParameters* matroska, int code);

}  // namespace veltrane::media::payload
