#pragma once
// Before an edit export renders anything: every stream it would deliver can
// be carried by the output's container. A stream that cannot would otherwise
// fail the final delivery after the whole render. Internal to the edit export.

#include <optional>
#include <string>

#include "media/export/edit_export.h"

namespace veltrane::media::exporting {

// The sentence naming the first delivered stream of the source at `read_path`
// that the container of `edit.output` cannot carry, as the final remux would
// write it; none when all are carried, or when the source's streams cannot be
// read or the selection is invalid (the export's own steps then refuse it).
// Video the export re-encodes (a full transcode) is judged by the delivery
// alone; audio an audio profile converts, by the codec it converts it to.
// For an elementary output, the refusal of a name beside it that the
// delivery's demultiplex would derive and that is taken, where the names are
// known before rendering.
std::optional<std::string> uncarried_delivery_stream(const std::string& read_path, const EditExportRequest& edit);

}  // namespace veltrane::media::exporting
