#pragma once
// Proof that a copied part starting at an H.264 recovery point decodes, behind
// a re-encoded head, to the source's own pictures.

#include <cstdint>
#include <string>

namespace veltrane::media::range {

// Decodes `joined` (head_frames encoded pictures, then the pictures copied
// from source frame `copied_first` on) and the source around the same frames.
// True when the joined file shows exactly the source's picture timing and
// pixel-identical pictures for the first min(copied_end - copied_first, 64)
// copied frames, or when its video is not H.264 (nothing to prove). Every
// failure is a failed check; why it failed goes to FFmpeg's log at warning
// level. Reads at most head_frames + 128 joined and 4096 source video packets.
bool recovery_head_decodes(const std::string& source, std::uint64_t copied_first, const std::string& joined,
                           std::uint64_t head_frames, std::uint64_t copied_end);

}  // namespace veltrane::media::range
