#pragma once
// The staged input that removes the LOAS/LATM framing of AAC audio from a
// recording before an export copies it. When a kept audio stream is LATM AAC,
// the source is copied into a private NUT file beside the output in which
// every kept LATM stream is raw AAC with its AudioSpecificConfig, every other
// kept stream is copied packet by packet (interlaced H.264 field pairs
// joined), and no timestamp moves. With retained frame ranges only the LATM
// packets inside them are kept, so damage in the parts cut away does not
// matter. The copy is read back and compared packet by packet before it is
// handed on. Refusals land in `error`; nothing is thrown.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "media/staging/staging_file.h"

struct AVFormatContext;

namespace veltrane::media::staging {

class LatmNormalizedInput {
 public:
  // `retained` are half-open display-frame ranges of the source's best video
  // stream (empty: the whole file); `frame_count` is read only with ranges.
  LatmNormalizedInput(const std::string& source, const std::string& output, std::vector<std::uint64_t> selection,
                      const std::vector<std::pair<std::uint64_t, std::uint64_t>>& retained,
                      std::uint64_t frame_count);
  // The same, deciding from `probed`: the source as its caller already opened
  // it with its stream information (null when that failed: a pass-through).
  // The source is opened again only to be staged.
  LatmNormalizedInput(const std::string& source, const std::string& output, std::vector<std::uint64_t> selection,
                      const std::vector<std::pair<std::uint64_t, std::uint64_t>>& retained,
                      std::uint64_t frame_count, const AVFormatContext* probed);
  LatmNormalizedInput(const LatmNormalizedInput&) = delete;
  LatmNormalizedInput& operator=(const LatmNormalizedInput&) = delete;
  LatmNormalizedInput(LatmNormalizedInput&&) = delete;
  LatmNormalizedInput& operator=(LatmNormalizedInput&&) = delete;

  std::string effective_path;          // the source, or the staging file once it passed its audit
  std::string staging_path;            // the staging file this object published; empty when none
  std::string error;                   // empty when usable; else the refusal for the user
  std::vector<std::uint64_t> streams;  // the selection as stream indexes of effective_path

 private:
  StagingFile staging_file_;  // removes the published file with the object
};

}  // namespace veltrane::media::staging
