#pragma once
// The four ways an edit export renders the kept frames.

namespace veltrane::media::exporting {

enum class EditExportMode {
  smart_render = 0,      // copy, re-encoding only the pictures at cuts
  smart_compatible = 1,  // as smart_render, joined at recovery points for software players
  keyframe_copy = 2,     // copy only, ranges widened to keyframes
  full_transcode = 3,    // re-encode every kept frame
};

// "smart_render", "smart_compatible", "keyframe_copy" or "full_transcode".
const char* edit_export_mode_word(EditExportMode mode);

}  // namespace veltrane::media::exporting
