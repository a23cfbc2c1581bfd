/*
 * Connects the two boundary commands to the media library: each handler turns its numeric options
 * into integers, calls one library function and prints the report under an exit rule. An
 * exception, from parsing or from the library, becomes one error line and a fixed exit code.
 */
#include "cli/boundary_subcommand.h"

#include <cstdint>
#include <exception>
#include <string>

#include "cli/checked_integer.h"
#include "cli/dispatch.h"
#include "cli/exit_rules.h"
#include "media/boundary/boundary_encode.h"
#include "media/boundary/boundary_validation.h"

namespace veltrane::cli {

// Reads the values by position and doesn't check how many arguments there are, so args must reach
// index 9.
int run_encode_boundary(const Arguments& args) {
  try {
    // The end value is parsed first: it decides the message when both are malformed.
    const auto end_frame = checked_integer<std::uint64_t>(args[9], "--end-frame");
    const auto first_frame = checked_integer<std::uint64_t>(args[7], "--first-frame");
    return print_with_error_rule(media::boundary::encode_mkv_boundary(args[3], args[5], first_frame, end_frame, {},
                                                                      media::boundary::VideoFadeRange{}, false, false));
  } catch (const std::exception& error) {
    print_error_line(std::string("boundary encode failed: ") + error.what());
    return 4;
  }
}

// Returns 5 on an exception where encoding returns 4, so a caller can tell the two apart.
int run_validate_boundary(const Arguments& args) {
  try {
    const auto expected_frames = checked_integer<std::uint64_t>(args[7], "--expected-frames");
    return print_with_passed_rule(media::boundary::validate_mkv_boundary(args[3], args[5], expected_frames));
  } catch (const std::exception& error) {
    print_error_line(std::string("boundary validation failed: ") + error.what());
    return 5;
  }
}

}  // namespace veltrane::cli
