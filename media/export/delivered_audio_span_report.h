#pragma once
// The writer of the delivered audio span: "delivered-audio-span-v1".

#include <string>

#include "media/export/delivered_audio_span.h"

namespace veltrane::media::exporting {

std::string to_json(const DeliveredAudioSpan& span);

// The sentence saying where the failed span's audio stream ends against its
// video, or why the files could not be read, and that nothing was delivered.
std::string audio_span_failure_cause(const DeliveredAudioSpan& span);

}  // namespace veltrane::media::exporting
