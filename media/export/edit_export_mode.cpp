/*
 * Maps each export mode to a fixed word held in static storage.
 */
#include "media/export/edit_export_mode.h"

namespace veltrane::media::exporting {

const char* edit_export_mode_word(EditExportMode mode) {
  switch (mode) {
    case EditExportMode::smart_render:
      return "smart_render";
    case EditExportMode::smart_compatible:
      return "smart_compatible";
    case EditExportMode::keyframe_copy:
      return "keyframe_copy";
    case EditExportMode::full_transcode:
      return "full_transcode";
  }
  // Reached only by a value outside the four enumerators, which reads as a smart render.
  return "smart_render";
}

}  // namespace veltrane::media::exporting
