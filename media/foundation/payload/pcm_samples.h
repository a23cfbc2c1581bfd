#pragma once
// Interleaved PCM cut at sample precision. Such a packet is a run of sample
// frames (one sample of every channel) of fixed size, so any run of whole
// frames of it is itself a valid packet; coded audio can only be cut at its
// own frames, and PCM DVD and Blu-ray packets carry headers of their own.

#include <cstdint>

struct AVCodecParameters;
struct AVPacket;

namespace veltrane::media::payload {

// Bytes of one sample frame of interleaved PCM with a fixed sample size; 0 for
// anything else (coded audio, planar or headed PCM, an unknown channel count).
int pcm_sample_frame_bytes(const AVCodecParameters* parameters);

// Sample frames in the packet; 0 when it is not whole frames of such PCM.
std::int64_t pcm_packet_samples(const AVPacket* packet, const AVCodecParameters* parameters);

// Keeps sample frames [first, end) of the packet's payload, in place (the
// packet keeps referring to its buffer). Timestamps are the caller's. False,
// and nothing changed, unless 0 <= first < end <= pcm_packet_samples.
bool keep_pcm_samples(AVPacket* packet, const AVCodecParameters* parameters, std::int64_t first, std::int64_t end);

}  // namespace veltrane::media::payload
