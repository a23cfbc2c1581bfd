#pragma once
// The writer of the delivered audio span: "delivered-audio-span-v1".

#include <string>

#include "media/export/delivered_audio_span.h"

namespace veltrane::media::exporting {

std::string to_json(const DeliveredAudioSpan& span);

}  // namespace veltrane::media::exporting
