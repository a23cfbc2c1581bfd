#pragma once
// A range of the first video stream counted in demux-order packets, copied
// with every other stream's packets up to the range end into Matroska; and
// the audit of such a copy against its source.

#include <cstdint>
#include <string>
#include <vector>

#include "media/copy/audit_passes.h"

namespace veltrane::media::copy {

// Copies the video packets numbered [first, end) of the source's first video
// stream (packet `first` must carry the key flag) and every packet of the other
// streams read before the range end, shifted so that the first written packet
// starts at 0. Streams Matroska cannot store (MP4 chapter text tracks,
// timecode, data) are left out, later streams moving up; 3GPP timed text is
// written as plain UTF-8 text; chapters stay chapters. The file is written
// beside `output` and replaces it only when complete; a failure leaves what
// stood there untouched. Returns
// "copy-range-report-v1" or an error object.
std::string copy_mkv_keyframe_range(const std::string& source, const std::string& output, std::uint64_t first,
                                    std::uint64_t end);

// What the audit must find, filed by the copy as it reads the source: per
// output stream the packets it writes, as a count and one chained digest.
struct KeyframeRangeExpectation {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::vector<PayloadChain> chains;  // per output stream
  int video = -1;                    // the source's first video stream
  bool first_is_key = false;
  int source_status = 0;  // what ended the copy's reading: AVERROR_EOF, or 0 at the range end
  bool complete = false;
};

// copy_mkv_keyframe_range, filing `expected` for validate_mkv_keyframe_range_with.
std::string copy_mkv_keyframe_range(const std::string& source, const std::string& output, std::uint64_t first,
                                    std::uint64_t end, KeyframeRangeExpectation* expected);

// "range-validation-report-v1": the output's packets against the packets the
// copy takes from the source, stream by stream (the stored streams in order),
// raw payloads position by position in each stream's read order, timed text by
// its text;
// the key flag of packet `first`; the decode order of the output's last audio
// stream. Memory follows how far the two files' interleavings drift apart,
// not their length.
std::string validate_mkv_keyframe_range(const std::string& source, const std::string& output, std::uint64_t first,
                                        std::uint64_t end);

// The same audit, reading only the output when `expected` was filed by the
// copy of this range: the source is read again only when a stream's packets
// differ, to count the differences. Same verdicts and texts either way.
std::string validate_mkv_keyframe_range_with(const std::string& source, const std::string& output,
                                             std::uint64_t first, std::uint64_t end,
                                             const KeyframeRangeExpectation* expected);

}  // namespace veltrane::media::copy
