#include "worker/transcode_modes.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <utility>

#include "core/json_text.h"
#include "core/strict_numbers.h"
#include "media/copy/source_guard.h"
#include "media/foundation/ffmpeg/muxed_output.h"
#include "media/transcode/encoder_capabilities.h"
#include "media/transcode/hardware_self_test.h"
#include "media/transcode/primary_audio_transform.h"
#include "media/transcode/rate_rules.h"
#include "media/transcode/video_range_transcode.h"
#include "media/transcode/video_rate_source.h"
#include "platform/process.h"
#include "worker/export_options.h"
#include "worker/matroska_output.h"
#include "worker/mode_output.h"

namespace veltrane::worker {

namespace {

// --input, --output, --first-frame and --end-frame come first.
constexpr std::size_t fixed_pairs = 4;
// --input and --output come first.
constexpr std::size_t audio_fixed_pairs = 2;

constexpr const char* validation_not_run = "{\"schema\":\"video-transform-validation-v1\",\"status\":\"FAILED\"}";

// The pairs after the fixed ones, then the checks; a pair or value the mode
// does not take throws the sentence that names it.
media::transcode::VideoTransformOptions read_transform_options(const ModeOptions& options) {
  ExportOptions read;
  const std::span<const ModeOptions::Pair> pairs(options.pairs());
  read_export_option_pairs(pairs.subspan(std::min(fixed_pairs, pairs.size())), ExportOptionColumn::video_transform,
                           read);
  if (const auto refusal = export_options_refusal(read, ExportOptionColumn::video_transform))
    throw std::invalid_argument(*refusal);
  return read.video;
}

// The audio pairs after --input and --output over the mode's starting
// values; a codec outside its list, a malformed number or one outside the
// encoders' limits throws the sentence that names it. Without --codec
// the track is re-encoded with its own codec, so a gain, bit rate, rate or
// channel count alone is enough.
media::transcode::AudioTransformOptions read_audio_transform_options(const ModeOptions& options) {
  ExportOptions read;
  const std::span<const ModeOptions::Pair> pairs(options.pairs());
  read_export_option_pairs(pairs.subspan(std::min(audio_fixed_pairs, pairs.size())),
                           ExportOptionColumn::audio_transform, read);
  if (const auto refusal = export_options_refusal(read, ExportOptionColumn::audio_transform))
    throw std::invalid_argument(*refusal);
  if (!read.audio_codec_given) read.audio.codec = media::transcode::AudioOutputCodec::source;
  return read.audio;
}

// One write per stage line, flushed, so the caller reads each stage as it begins.
void print_stage(const std::string& stage) {
  const std::string line = "VELTRANE_HW_STAGE:" + stage + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// The report always passes: an encoder that cannot open is a false in its row.
int run_video_encoder_capabilities(const ModeOptions&) {
  return print_mode_text(to_json(media::transcode::video_encoder_capabilities_report()), true);
}

int run_video_transform(const ModeOptions& options) {
  std::optional<media::transcode::VideoTransformOptions> transform = read_transform_options(options);
  const FrameBounds range = read_frame_range(options);
  const std::string input = options.text("--input");
  const std::string output = options.text("--output");
  // Refused before the source is read, through the same report as a set-up failure.
  const std::optional<std::string> refusal = matroska_only_output_refusal(
      input, output, "--video-transform",
      "--export-edits with --mode full to deliver re-encoded frames into another container");
  // Held from before the first read to the publish.
  const media::copy::SourceGuard source(std::filesystem::u8path(input));
  // Limits meant as upper bounds are resolved against the source once, for
  // the transcode and its validation alike.
  if (transform->smart_profile && !refusal)
    if (const auto source = media::transcode::read_source_video_rate(input))
      *transform = media::transcode::resolve_smart_profile_limits(source->source, *transform);

  media::ffmpeg::MuxedOutput muxed;
  media::transcode::VideoTransformResult transcoded =
      refusal ? media::transcode::VideoTransformResult{std::nullopt, *refusal, false, {}}
              : media::transcode::transcode_mkv_video_range_to_work(input, output, muxed, range.first, range.end,
                                                                    *transform, &source);
  std::string validation = validation_not_run;
  bool passed = false;
  if (transcoded.passed()) {
    // The destination is replaced only by a file that passed its validation.
    const media::transcode::VideoValidationReport checked =
        media::transcode::validate_transcoded_video(muxed.work_path().string(), *transform);
    validation = to_json(checked);
    // Asked once more after the read-back, right before the publish.
    if (!source.unchanged()) {
      transcoded = {std::nullopt, source.change_reason(), false, {}};
      validation = validation_not_run;
    } else {
      passed = checked.passed() && muxed.publish(media::ffmpeg::MuxedOutput::Publish::replace) == 0;
    }
  }
  muxed.discard();
  std::string line = "{\"schema\":\"worker-video-transform-v1\",\"status\":" + core::json_quote(status_word(passed));
  line += ",\"transform\":" + to_json(transcoded) + ",\"validation\":" + validation + "}";
  return print_mode_text(line, passed);
}

int run_audio_transform(const ModeOptions& options) {
  const std::optional<media::transcode::AudioTransformOptions> transform = read_audio_transform_options(options);
  const std::string& output = options.text("--output");
  // Refused before the source is read, through the report of the transform's own refusals.
  if (auto refusal = matroska_only_output_refusal(
          options.text("--input"), output, "--audio-transform",
          "--export-edits with the audio options to deliver them into another container")) {
    media::transcode::AudioTransformReport refused;
    refused.reason = std::move(*refusal);
    return print_mode_text(to_json(refused), false);
  }
  const media::transcode::AudioTransformReport report =
      media::transcode::transform_primary_audio_mkv(options.text("--input"), output, *transform, true);
  return print_mode_text(to_json(report), report.passed);
}

// A malformed number ends the run silently. The caller's switch against
// hardware decoding is dropped: the test is about the hardware paths.
int run_hardware_self_test(const ModeOptions& options) {
  std::uint64_t start_frame = 0;
  std::int64_t start_pts = 0;
  std::uint64_t frames = 0;
  try {
    start_frame = options.count("--start-frame");
    start_pts = core::checked_stoll(options.text("--start-pts"));
    frames = options.count("--frames");
  } catch (const std::exception&) {
    return exit_invalid_request;
  }
  platform::remove_environment_variable("VELTRANE_DISABLE_HARDWARE_DECODE");
  const media::transcode::HardwareSelfTestReport report =
      media::transcode::run_hardware_self_test(options.text("--input"), start_frame, start_pts, frames, print_stage);
  return print_mode_text(to_json(report), report.passed);
}

}  // namespace veltrane::worker
