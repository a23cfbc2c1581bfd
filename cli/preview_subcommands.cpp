/*
 * Decodes pictures for three commands and turns the outcome into a printed line and an exit code.
 * One command sends a single picture through a transport and prints its line only after publish,
 * acquire and acknowledge have all succeeded. The other two pass parsed numbers to the media
 * library and let a shared exit rule judge the returned text. Where a number is parsed, inside or
 * outside a try block, decides which handler answers a malformed one.
 */
#include "cli/preview_subcommands.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "cli/checked_integer.h"
#include "cli/exit_rules.h"
#include "core/json_text.h"
#include "core/preview_frame_transport.h"
#include "media/preview/bgra_conversion.h"
#include "media/preview/decoded_frame_report.h"
#include "media/preview/preview_decode.h"
#include "media/preview/seek_validation.h"

namespace veltrane::cli {

namespace {

// The acknowledged field is a constant true, so this may be called only once the transport has
// accepted the acknowledgement. The pixels field carries the size of the pixel buffer, not its
// contents.
std::string preview_frame_line(const core::PreviewFrame& frame) {
  std::string line = "{\"schema\":\"preview-frame-v1\",\"sequence\":";
  core::append_json_unsigned(line, frame.sequence);
  line += ",\"frame_index\":";
  core::append_json_unsigned(line, frame.frame_index);
  line += ",\"width\":";
  core::append_json_integer(line, frame.width);
  line += ",\"height\":";
  core::append_json_integer(line, frame.height);
  line += ",\"stride\":";
  core::append_json_integer(line, frame.stride);
  line += ",\"pixel_format\":";
  core::append_json_integer(line, frame.pixel_format);
  line += ",\"pixels\":";
  core::append_json_unsigned(line, frame.pixels.size());
  line += ",\"display_color_mode\":\"" + frame.display_color_mode + "\",\"tone_mapped\":";
  core::append_json_bool(line, frame.tone_mapped);
  line += ",\"acknowledged\":true}";
  return line;
}

}  // namespace

int run_preview(const Arguments& args) {
  const auto frame_index = checked_integer<std::uint64_t>(args[5], "--frame");
  // Only the word at argv[6] is read; anything else there is ignored.
  const bool tone = args.size() > 6 && args[6] == "--tone-map-sdr";
  // Tone mapping works on the BGRA picture, so asking for it switches the conversion on as well.
  const bool bgra = tone || (args.size() > 6 && args[6] == "--bgra");

  std::shared_ptr<core::PreviewFrame> frame = media::preview::decode_preview_frame(args[3], frame_index, std::nullopt);
  if (bgra) frame = media::preview::convert_preview_to_bgra(frame, 0, 0);
  if (tone) frame = media::preview::tone_map_bgra_sdr(frame);

  core::PreviewFrameTransport transport(1);
  // A null frame left by any step above ends here too, and testing it first keeps null out of
  // publish.
  if (!frame || !transport.publish(frame)) {
    print_error_line("preview decode/conversion/publish failed");
    return 4;
  }
  const std::shared_ptr<core::PreviewFrame> got = transport.acquire();
  // The null test must stay first, because the sequence is read from the acquired frame.
  if (!got || !transport.acknowledge(got->sequence)) {
    print_error_line("preview acknowledgement failed");
    return 4;
  }
  print_line(preview_frame_line(*got));
  return 0;
}

int run_frame(const Arguments& args) {
  // A malformed --max-decode is the outer handler's: it is parsed first and
  // outside this subcommand's own handler.
  const std::optional<std::string> limit_text = last_option_value(args, 6, "--max-decode");
  const std::uint64_t max_decoded = limit_text ? checked_integer<std::uint64_t>(*limit_text, "--max-decode") : 0;
  // A malformed --frame is a usage error, like --max-decode.
  const auto frame_index = checked_integer<std::uint64_t>(args[5], "--frame");
  try {
    return print_with_error_rule(media::preview::decode_frame(args[3], frame_index, max_decoded));
  } catch (const std::exception& error) {
    print_error_line(std::string("frame decode failed: ") + error.what());
    return 4;
  }
}

int run_seek_stress(const Arguments& args) {
  try {
    // Parsed inside the try, unlike the numbers of run_frame, so an exception caught for a
    // malformed count exits with 5.
    const auto iterations = checked_integer<std::uint64_t>(args[5], "--iterations");
    return print_with_passed_rule(media::preview::validate_random_seeks(args[3], iterations, seek_stress_seed));
  } catch (const std::exception& error) {
    print_error_line(std::string("seek validation failed: ") + error.what());
    return 5;
  }
}

}  // namespace veltrane::cli
