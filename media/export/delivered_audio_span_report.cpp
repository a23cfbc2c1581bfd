/*
 * Turns one finished audio span into a flat JSON object, its times left in microseconds, and into
 * one sentence for a person, its times rounded. Neither form measures or judges again; both repeat
 * what the span's fields say. The sentence never looks at `passed`, so it makes sense only for a
 * span that failed.
 */
#include "media/export/delivered_audio_span_report.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/report_members.h"

namespace veltrane::media::exporting {

std::string to_json(const DeliveredAudioSpan& span) {
  std::string json;
  core::append_string_member(json, '{', "schema", "delivered-audio-span-v1");
  // A span passed without a check also reads PASSED here; only `checked` tells the two apart.
  core::append_string_member(json, "status", span.passed ? "PASSED" : "FAILED");
  core::append_bool_member(json, "checked", span.checked);
  core::append_integer_member(json, "source_shortfall_us", span.source_shortfall_us);
  core::append_integer_member(json, "source_overhang_us", span.source_overhang_us);
  core::append_integer_member(json, "video_end_us", span.video_end_us);
  core::append_integer_member(json, "audio_end_us", span.audio_end_us);
  core::append_integer_member(json, "tolerance_us", span.tolerance_us);
  core::append_integer_member(json, "audio_stream", span.audio_stream);
  core::append_integer_member(json, "drift_us", span.drift_us);
  core::append_string_member(json, "error", span.error);
  json += '}';
  return json;
}

namespace {

// Microseconds as seconds with three decimals.
std::string seconds_text(std::int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(us) / 1e6);
  return text;
}

// One decimal keeps tolerances of a fraction of a frame readable: 21333 gives "21.3 ms", where
// seconds_text gives "0.021 s".
std::string milliseconds_text(std::int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1e3);
  return text;
}

constexpr std::string_view nothing_delivered = "; nothing was delivered and the destination is as it was";

}  // namespace

std::string audio_span_failure_cause(const DeliveredAudioSpan& span) {
  // An error comes first, since the stream and times may then be unset (stream -1).
  if (!span.error.empty()) return "the audio's end could not be checked: " + span.error + std::string(nothing_delivered);
  const std::string stream = "audio stream " + std::to_string(span.audio_stream) + " of the file written";
  if (span.drifted) {
    // The drift is signed; the sentence gives only its size.
    return stream + ", played sample after sample, strays " + milliseconds_text(std::llabs(span.drift_us)) +
           " from its timestamps, more than the " + milliseconds_text(span.tolerance_us) + " allowed" +
           std::string(nothing_delivered);
  }
  // The tolerance is counted from where the audio should end, which can differ from the video's
  // end printed here.
  return stream + " ends at " + seconds_text(span.audio_end_us) + " and its video at " +
         seconds_text(span.video_end_us) + ": more than " + milliseconds_text(span.tolerance_us) +
         " from where the edit's audio ends (with its video, or at the source's end where the source's own audio "
         "ends)" + std::string(nothing_delivered);
}

}  // namespace veltrane::media::exporting
