#pragma once
// The staged input for video whose timestamps cannot be cut by: an H.264
// stream whose last two timestamps arrived reversed, and MPEG-4 Part 2 written
// with DivX packed B-frames (two pictures in one packet). When the defect is
// explained completely, the whole source is copied into a private Matroska
// file in which the video has one picture per packet and verified timestamps,
// and the copy is proven by decoding (every picture, every timestamp, every
// other packet) before it is handed on. Every other source passes through
// untouched; refusals land in `error`, nothing is thrown.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "media/staging/staging_file.h"

struct AVFormatContext;

namespace veltrane::media::staging {

class LegacyTimingInput {
 public:
  // Receives each phase text; may be empty.
  using Progress = std::function<void(const char* phase)>;

  // `frame_count` is the number of display frames the caller expects.
  LegacyTimingInput(const std::string& source, const std::string& output, std::uint64_t frame_count,
                    const Progress& progress);
  // The same, deciding from `probed`: the source as its caller already opened
  // it with its stream information (null when that failed: a pass-through).
  // The source is opened again only to be staged.
  LegacyTimingInput(const std::string& source, const std::string& output, std::uint64_t frame_count,
                    const Progress& progress, const AVFormatContext* probed);
  LegacyTimingInput(const LegacyTimingInput&) = delete;
  LegacyTimingInput& operator=(const LegacyTimingInput&) = delete;
  LegacyTimingInput(LegacyTimingInput&&) = delete;
  LegacyTimingInput& operator=(LegacyTimingInput&&) = delete;

  // True when the caller must read the private copy.
  bool changed() const { return !staging_path.empty() && effective_path == staging_path; }

  // Throws a runtime error carrying `text` unless `condition` holds.
  static void require(bool condition, const char* text);

  std::string effective_path;  // the source, or the verified copy
  std::string staging_path;    // the copy this object published; empty when none
  std::string error;           // empty when usable; else the refusal for the user

 private:
  StagingFile staging_file_;  // removes the published copy with the object
};

// True when MPEG-4 Part 2 extradata carries DivX user data (00 00 01 B2
// "DivX...") whose text ends in 'p', the mark of packed B-frames.
bool has_packed_divx_user_data(std::span<const std::uint8_t> extradata);

}  // namespace veltrane::media::staging
