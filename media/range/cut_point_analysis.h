#pragma once
// Which pictures near the cuts of a frame range are random-access pictures, and
// which earlier-displayed pictures depend on each of them: what a range export
// needs to decide between copying packets and re-encoding a cut.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "media/index/source_session.h"

namespace veltrane::media::range {

// An extra frame to analyse besides the two cuts: like a start cut (the scan
// goes on to the next random-access picture after it) or like an end cut.
struct MkvBoundaryProbe {
  std::uint64_t frame = 0;
  bool start_side = false;
};

struct MkvBoundaryAnalysis {
  // Random-access display frames found in [first_frame, end_frame], ascending, unique.
  std::vector<std::uint64_t> random_access_frames;
  // Decoding method over MPEG-1/2 video only: the same pairs as end_limits.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> mpeg_end_limits;
  // {random-access frame f, g}: g is the first display frame of the pictures shown
  // before f that depend on it (g = f when none), so a copy ending at f must end at g.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> end_limits;
  bool indexed_edges = false;       // made from the packets near the cuts, not by decoding
  bool mpeg_video = false;          // decoded MPEG-1 or MPEG-2 video
  bool end_follows_anchor = false;  // MPEG-1/2: frame end_frame - 1 is an I or P picture
  bool start_recovery_only = false; // first_frame is random access only through an H.264 recovery point
  // end_frame is the video's frame count: no picture follows the range, so
  // nothing outside it can depend on its last pictures.
  bool end_at_stream_end = false;
  // Indexed method: the pictures shown from the last random-access picture
  // before end_frame up to end_frame are decoded before every picture shown
  // from end_frame on, so none of them refers to a picture past the cut and
  // their packets copied decode the same without the pictures after it.
  bool end_decodes_alone = false;
  // Decoding method: display frame of the random-access picture the decode began at.
  std::uint64_t decode_start_frame = 0;
};

// Never fails: without usable information the result is empty, every flag false
// (mpeg_video may still be set). Tries the packets around each cut against the
// presentation-timestamp index first and decodes (decode_mkv_boundaries) when
// that fails. The path form opens a session of its own.
MkvBoundaryAnalysis analyze_mkv_boundaries(const index::SourceSession& source, std::uint64_t first_frame,
                                           std::uint64_t end_frame, const std::vector<MkvBoundaryProbe>& probes,
                                           bool allow_recovery_start);
MkvBoundaryAnalysis analyze_mkv_boundaries(const std::string& source, std::uint64_t first_frame,
                                           std::uint64_t end_frame, const std::vector<MkvBoundaryProbe>& probes,
                                           bool allow_recovery_start);

// The decoding method alone. It begins at the random-access picture shown
// before first_frame, found through the frame index, so its cost does not grow
// with the cut's place in the file; without one, or with `from_file_start`, it
// decodes from the start of the file. Both give the same answer.
MkvBoundaryAnalysis decode_mkv_boundaries(const index::SourceSession& source, std::uint64_t first_frame,
                                          std::uint64_t end_frame, bool allow_recovery_start, bool from_file_start);
MkvBoundaryAnalysis decode_mkv_boundaries(const std::string& source, std::uint64_t first_frame,
                                          std::uint64_t end_frame, bool allow_recovery_start, bool from_file_start);

// For each boundary below frame_count, the first random-access display frame
// of the primary video at or after it, found by decoding only from the
// random-access picture before the boundary up to that frame (recovery points
// not counted), or by its packet alone where packet headers prove random
// access; ascending, unique, none for a boundary with no such frame before
// frame_count. The same frames the whole listing (mkv_random_access_frames)
// holds at those places.
std::vector<std::uint64_t> mkv_next_random_access_frames(const index::SourceSession& source, std::uint64_t frame_count,
                                                         std::vector<std::uint64_t> boundaries);

// Random-access display frames of the primary video in [first_frame, end_frame]
// by decoding, recovery points not counted: (source, 0, frame count) lists them all.
std::vector<std::uint64_t> mkv_random_access_frames(const std::string& source, std::uint64_t first_frame,
                                                    std::uint64_t end_frame);

}  // namespace veltrane::media::range
