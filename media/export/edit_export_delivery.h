#pragma once
// The last step of an edit export: the working Matroska file becomes the file
// the user asked for, in the container the destination's extension names,
// with the mapped chapters, read back when verification is on, and put in
// place. Internal to the edit export.

#include <filesystem>
#include <optional>
#include <string>

#include "media/export/delivered_audio_span.h"
#include "media/export/delivered_picture_audit.h"
#include "media/export/edit_export_run.h"

namespace veltrane::media::exporting {

// The audits of the written file before it takes the destination's place,
// each set when it ran.
struct DeliveredAudits {
  std::optional<DeliveredPictureAudit> pictures;
  std::optional<DeliveredAudioSpan> audio_span;
};

// Writes `working` to where the user will find it: promoted onto the
// destination, written into the run's staging file (which the caller moves
// into place), or split into elementary streams at the destination. `report`
// receives the writer's report (left alone when the working file itself is
// promoted). With verification on and the run's pictures planned, the
// written file's pictures and audio span are audited before it takes the
// destination's place (elementary streams excepted); `audits` receives them.
// False: nothing of the delivery is left but the caller's staging file, and
// the destination is as it was; `cause` then says why in one sentence.
bool deliver_final_output(EditExportRun& run, const std::filesystem::path& working, std::string& report,
                          DeliveredAudits& audits, std::string& cause);

}  // namespace veltrane::media::exporting
