#pragma once
// What a VideoReDo batch job's output profile asks of the edit export: the
// profile's words (VideoReDo's own, in any spelling) mapped onto the video and
// audio transforms and the export mode.

#include <string>

#include "media/export/edit_export_mode.h"
#include "media/transcode/transform_options.h"
#include "project/videoredo_batch.h"

namespace veltrane::worker {

struct VideoReDoBatchSettings {
  media::transcode::VideoTransformOptions video;
  media::transcode::AudioTransformOptions audio;
  media::exporting::EditExportMode mode = media::exporting::EditExportMode::smart_render;
};

// A profile word compared in one spelling: lower case, letters and digits only
// ("Dolby Digital" gives "dolbydigital", "5.1" gives "51").
std::string normalized_profile_word(std::string word);

// The transforms and mode of the batch's output profile. The video values are
// taken only with a named video codec, which also forces a full transcode;
// the audio values only with a named audio codec, every audio track.
VideoReDoBatchSettings videoredo_batch_settings(const project::VideoReDoBatchProject& batch);

}  // namespace veltrane::worker
