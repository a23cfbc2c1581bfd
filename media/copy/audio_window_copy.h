#pragma once
// The first audio stream of a source, cut to a time window without
// re-encoding, into a Matroska file of its own; and the audit of such a file.

#include <cstdint>
#include <string>

struct AVPacket;

namespace veltrane::media::copy {

// Copies every packet of the source's first audio stream that overlaps
// [start, end) (in that stream's time base) whole, retimed so that the first
// copied packet starts at 0. DVD and Blu-ray PCM, Dolby E and SMPTE 302M take
// their Matroska form. The file is written beside `output` and moved over it
// only when complete, so a failure leaves what stood there untouched.
// Returns "audio-copy-report-v1" or an error object.
std::string copy_mkv_audio_window(const std::string& source, const std::string& output, std::int64_t start,
                                  std::int64_t end);

// "audio-copy-validation-report-v1" of `output` against the packets of the
// source's first audio stream that overlap [start, end): payloads in their
// Matroska form and the order of the output's presentation times. Memory does
// not grow with the files. An error object when either file cannot be opened
// or has no audio stream.
std::string validate_mkv_audio_copy(const std::string& source, const std::string& output, std::int64_t start,
                                    std::int64_t end);

// The packet has a presentation time and [pts, pts + duration) meets
// [start, end); a duration of 0 or less counts as one tick. Never wraps.
bool audio_packet_overlaps_window(const AVPacket& packet, std::int64_t start, std::int64_t end);

}  // namespace veltrane::media::copy
